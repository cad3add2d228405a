// The file tools as the model calls them (through the registry), on real
// files, symlinks and FIFOs in a temporary folder, and the real grep.
#include "Features/SystemTools/FileToolSupport.h"
#include "Features/SystemTools/SystemToolManager.h"

#include "systemtools/SystemToolsTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using systemtoolstest::callToolText;

namespace {

// Runs `work` on a thread of its own that has dropped root's power to read
// and search any folder (per thread; the rest of the test keeps it), so a
// folder with mode 0 can't be read there even when the tests run as root.
template <typename Work>
QString withoutReadingEverything(Work work)
{
    // The thread writes this by reference and the caller reads it only after join, which orders
    // the two, so it needs no lock.
    QString result;
    std::thread thread([&] {
        // Pid 0 means the calling thread. The raw system calls change that one thread's
        // capabilities and leave the other threads of the process alone.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the interface splits each 64-bit set into two 32-bit words, so the kernel
        // fills and reads two elements.
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            // Access checks look at the effective set, so clearing it there is enough. The index
            // picks the word and the remainder the bit: CAP_DAC_OVERRIDE is 1 and
            // CAP_DAC_READ_SEARCH is 2, so both fall in data[0], as masks 0x2 and 0x4.
            for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
                data[capability / 32].effective &= ~(1u << (capability % 32));
            ::syscall(SYS_capset, &header, data);
        }
        result = work();
    });
    // `work` may hold references to the caller's locals, so the thread has to end before this
    // returns. A std::thread destroyed while still joinable would also terminate the process.
    thread.join();
    return result;
}

// Whether this process has a folder under `root` open (a walk is in it).
bool openFolderUnder(const QString& root)
{
    // Each entry here is a link from a descriptor number to what it has open. Links for pipes and
    // sockets point at no real path, and QDir lists such entries only with the System filter.
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = fd.symLinkTarget();
        // The added slash keeps a sibling with a longer name out: for root /t/big, /t/big/f3
        // counts and /t/bigger does not.
        if (target == root || target.startsWith(root + QLatin1Char('/')))
            return true;
    }
    return false;
}

// Holds each read of one file until the test lets reads through, using
// fanotify's permission events (which need CAP_SYS_ADMIN), so a test can act
// while a read is under way.
class ReadGate {
public:
    // A failure at either step leaves m_fd at -1 and starts no thread. The object can still be
    // destroyed then, and callers must ask works() before relying on it.
    explicit ReadGate(const QString& file)
    {
        // Permission events are delivered only to a group of a class such as FAN_CLASS_CONTENT.
        // The second argument holds the open flags for the descriptors that arrive with the
        // events.
        m_fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return;
        // Only FAN_ACCESS_PERM is marked, so opening the file goes through at once and just the
        // reads are held.
        if (::fanotify_mark(m_fd, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, QFile::encodeName(file).constData()) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        // Started last, when the descriptor is valid and marked. From here on a read of the file
        // blocks until this thread answers it.
        m_answering = std::thread([this] { answer(); });
    }
    // The order matters: m_done is set before the gate opens, so a thread woken from its wait
    // answers what it holds and then leaves its loop. The descriptor is closed only after the
    // join, since the thread polls and writes to it until then.
    ~ReadGate()
    {
        m_done = true;
        letThrough();
        if (m_answering.joinable())
            m_answering.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReadGate(const ReadGate&) = delete;
    ReadGate& operator=(const ReadGate&) = delete;

    // False when the process lacks the needed privilege or the file could not be marked; reads
    // then pass without being held or counted.
    bool works() const { return m_fd >= 0; }
    // The reads of the file begun so far, held or let through.
    int reads() const { return m_reads; }
    // Lets the held read and every later one through.
    void letThrough()
    {
        // Stays true for the rest of the gate's life, so a wait that starts later returns at once.
        // The notify wakes a thread that is already waiting.
        m_open = true;
        m_open.notify_all();
    }

private:
    // Runs on m_answering. It takes events from the kernel, counts each one, waits for the gate
    // and then allows the read, which stays blocked in the kernel until the answer is written.
    void answer()
    {
        while (!m_done) {
            pollfd ready{m_fd, POLLIN, 0};
            // The 20 ms timeout lets the loop look at m_done again when no read arrives; without
            // it the destructor's join could wait for ever.
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            // The events are read in place through a pointer to fanotify_event_metadata, so the
            // buffer needs that type's alignment.
            alignas(fanotify_event_metadata) char buffer[4096];
            // One read can deliver several events. A failed read gives -1, which FAN_EVENT_OK
            // rejects as too short, so the loop below is then skipped.
            ssize_t left = ::read(m_fd, buffer, sizeof buffer);
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                // Counted before the wait, so reads() turns positive while the read is still held.
                // That is the signal a test waits for before it acts.
                ++m_reads;
                // Blocks while the value is false and returns at once when the gate is already
                // open.
                m_open.wait(false);
                // The kernel matches the answer to the waiting read by the event's descriptor, so
                // the answer has to be written before that descriptor is closed.
                const fanotify_response allow{event->fd, FAN_ALLOW};
                [[maybe_unused]] const ssize_t written = ::write(m_fd, &allow, sizeof allow);
                // Each event brings a descriptor opened for this process; left open, they would
                // pile up with the number of reads.
                if (event->fd >= 0)
                    ::close(event->fd);
            }
        }
    }

    int m_fd = -1;
    // This and the two flags below are shared between the test's thread and m_answering, hence
    // atomic. m_open also serves as the thing waited on.
    std::atomic<int> m_reads{0};
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_done{false};
    std::thread m_answering;
};

// Gives each test a temporary folder of its own and calls the tools by name through a
// SystemToolManager. Tests that need a cancel token build the manager themselves, because call()
// passes none.
class FileTools : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with paths in a
    // folder that was not created.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    // Builds a new manager for each call, so no manager state carries over from one call to the
    // next. The policy lists just the tool asked for, and `programs` lets a test replace the
    // external programs, such as grep.
    QString call(const QString& name, const QJsonObject& input, ToolPrograms programs = {})
    {
        // Held in the member rather than a local, so the manager outlives the call and is replaced
        // only by the next one. The settings path lies in the temporary folder.
        manager = std::make_unique<SystemToolManager>(
            SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), std::move(programs)});
        return callToolText(manager->activeTools(ToolExecutionPolicy(true, name)).value(name), input);
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    // Creates missing parent folders, so a name like "list/sub/z.md" works at once, and cuts an
    // existing file to the new bytes. The file is flushed and closed when `out` goes out of scope,
    // before the caller uses the path.
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString file = path(name);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return file;
    }

    static QByteArray contents(const QString& file)
    {
        QFile in(file);
        // The marker keeps a file that can't be opened apart from an empty one, so a comparison
        // with "" fails when the file is missing.
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<unreadable>");
    }

    static mode_t modeOf(const QString& file)
    {
        struct stat info {};
        ::stat(QFile::encodeName(file).constData(), &info);
        // Drops the file type and keeps the permission bits along with setuid, setgid and sticky:
        // 0100754 becomes 0754. stat follows symlinks, so a link gives its target's mode.
        return info.st_mode & 07777;
    }

    // Declared before the manager and so destroyed after it: the folder is removed only when the
    // manager is gone.
    QTemporaryDir dir;
    std::unique_ptr<SystemToolManager> manager;
};

TEST_F(FileTools, ReadNumbersTheLinesItKeeps)
{
    QByteArray ten;
    for (int i = 1; i <= 10; ++i)
        ten += "line " + QByteArray::number(i) + "\n";
    // Without its last newline the text has exactly ten lines; with it, an empty eleventh would be
    // numbered too, as the "trailing" case shows.
    const QString tenLines = write("ten.txt", ten.chopped(1));
    const QString twoLines = write("two.txt", "a\nb");
    const QString trailing = write("trailing.txt", "a\nb\n");
    const QString crlf = write("crlf.txt", "a\r\nb");
    const QString empty = write("empty.txt", "");

    const struct {
        QString file;
        QJsonObject extra;
        QString expected;
    } cases[] = {
        {twoLines, {}, "1 | a\n2 | b"},
        {trailing, {}, "1 | a\n2 | b\n3 | "},
        {crlf, {}, "1 | a\r\n2 | b"},
        {empty, {}, "1 | "},
        {tenLines, {{"offset", 3}, {"limit", 2}}, "3 | line 3\n4 | line 4"},
        {tenLines, {{"offset", 9.7}}, "9 | line 9\n10 | line 10"},
        {tenLines, {{"offset", 20}}, "(empty file)"},
        {tenLines, {{"offset", 0}, {"limit", 1}}, "1 | line 1"},
        {tenLines, {{"offset", -5}, {"limit", 1}}, "1 | line 1"},
        {tenLines, {{"limit", -1}}, "(empty file)"},
        {tenLines, {{"limit", 0}}, "(empty file)"},
        {tenLines, {{"offset", "3"}, {"limit", 1}}, "1 | line 1"}, // a string is no number
    };
    for (const auto& c : cases) {
        QJsonObject input = c.extra;
        input.insert("path", c.file);
        EXPECT_EQ(call("file_read", input), c.expected) << c.file.toStdString();
    }
}

TEST_F(FileTools, ReadRefusesWhatItCannotReadFaithfully)
{
    const QString folder = path("folder");
    QDir().mkpath(folder);
    const QString fifo = path("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // In UTF-8 the byte E9 opens a three-byte sequence, but a newline follows it, so the text
    // can't be decoded.
    const QString latin1 = write("latin1.txt", "caf\xe9\n");
    // This file and the next stand on either side of the limit: one byte over is refused, exactly
    // the limit is read.
    const QString big = write("big.txt", QByteArray(FileToolSupport::maxReadBytes + 1, 'x'));
    const QString justFits = write("fits.txt", QByteArray(FileToolSupport::maxReadBytes, 'x'));

    EXPECT_EQ(call("file_read", {}), "Error: No path provided.");
    EXPECT_EQ(call("file_read", {{"path", path("missing.txt")}}), "Error: File not found: " + path("missing.txt"));
    EXPECT_EQ(call("file_read", {{"path", folder}}), "Error: Could not read " + folder + ": Is a directory");
    // A FIFO with no writer would block a read for ever.
    EXPECT_EQ(call("file_read", {{"path", fifo}}), "Error: Not a regular file: " + fifo);
    // A read of this device never reaches an end, so the kind of file has to be checked before any
    // reading starts.
    EXPECT_EQ(call("file_read", {{"path", "/dev/zero"}}), "Error: Not a regular file: /dev/zero");
    EXPECT_EQ(call("file_read", {{"path", latin1}}), "Error: The file is not valid UTF-8 text: " + latin1);
    EXPECT_EQ(call("file_read", {{"path", big}}),
              QStringLiteral("Error: File too large (%1 bytes).").arg(FileToolSupport::maxReadBytes + 1));
    // The file is a single line without a newline, so limit 1 still returns all of it; comparing
    // the start is enough to see it was accepted.
    EXPECT_TRUE(call("file_read", {{"path", justFits}, {"limit", 1}}).startsWith("1 | xxx"));
    // No tilde expansion: "~/x" names a folder called "~" here.
    EXPECT_EQ(call("file_read", {{"path", "~/definitely-not-here"}}), "Error: File not found: ~/definitely-not-here");
}

TEST_F(FileTools, ReadFollowsASymlinkToItsFile)
{
    const QString target = write("real.txt", "hello");
    const QString link = path("link.txt");
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_EQ(call("file_read", {{"path", link}}), "1 | hello");
    // A link whose target is missing is reported as not found, under the path the caller gave
    // rather than the target's.
    ASSERT_TRUE(QFile::link(path("nowhere.txt"), path("dangling.txt")));
    EXPECT_EQ(call("file_read", {{"path", path("dangling.txt")}}), "Error: File not found: " + path("dangling.txt"));
}

// The answer is decoded and numbered straight from the file's bytes: text
// past the first eight ASCII bytes, every sequence length, a byte-order mark
// and line numbers that change width must all come through as written.
TEST_F(FileTools, ReadDecodesEveryKindOfCharacterAndNumbersLongFiles)
{
    // Holds sequences of two, three and four bytes up to U+10FFFF, the last code point. The
    // literal is split after the byte-order mark because "c" and "a" are hex digits and would be
    // taken into the \xbf escape.
    static const char text[] = "\xef\xbb\xbf" "caf\xc3\xa9 \xe2\x82\xac 0123456789 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"
                               "\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\tabcdefghijklmnop\xc3\xbc\r\n\x00z";
    // The length is passed because a plain C string would end at the NUL; the minus one drops the
    // terminator the compiler adds.
    const QByteArray mixed(text, sizeof text - 1); // with its NUL
    // The byte-order mark stays a character, so an edit writes it back.
    const QString decoded = QChar(0xFEFF) + QString::fromUtf8(mixed.mid(3));
    // Only \n splits, so the second line keeps its \r. There are two line breaks, hence three
    // lines, the last being the NUL and "z".
    const QStringList lines = decoded.split(u'\n');
    EXPECT_EQ(call("file_read", {{"path", write("mixed.txt", mixed)}}),
              "1 | " + lines[0] + "\n2 | " + lines[1] + "\n3 | " + lines[2]);

    QByteArray many;
    for (int i = 1; i <= 100000; ++i)
        many += "row " + QByteArray::number(i) + " \xc3\xa9\n";
    const QString manyLines = write("many.txt", many);
    EXPECT_EQ(call("file_read", {{"path", manyLines}, {"offset", 99999}}),
              QString::fromUtf8("99999 | row 99999 \xc3\xa9\n100000 | row 100000 \xc3\xa9\n100001 | "));
    EXPECT_EQ(call("file_read", {{"path", manyLines}, {"offset", 9}, {"limit", 2}}),
              QString::fromUtf8("9 | row 9 \xc3\xa9\n10 | row 10 \xc3\xa9"));
    const QString whole = call("file_read", {{"path", manyLines}});
    EXPECT_TRUE(whole.startsWith(QString::fromUtf8("1 | row 1 \xc3\xa9\n2 | row 2 \xc3\xa9\n")));
    EXPECT_TRUE(whole.endsWith(QString::fromUtf8("\n100000 | row 100000 \xc3\xa9\n100001 | ")));
    // 100001 numbered lines are joined by 100000 breaks, with none after the last.
    EXPECT_EQ(whole.count(u'\n'), 100000);
}

TEST_F(FileTools, ReadTakesOnlyStrictUtf8)
{
    // Each entry breaks one rule of UTF-8. C0 AF and E0 80 AF are longer spellings of "/", ED A0
    // 80 would be the surrogate U+D800, F4 90 80 80 would be U+110000, and E2 82 is the start of a
    // three-byte character with its last byte missing.
    const struct {
        const char* name;
        QByteArray bytes;
    } refused[] = {
        {"lone continuation byte", "\x80"},
        {"overlong slash", "\xc0\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf"},
        {"surrogate", "\xed\xa0\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80"},
        {"five-byte form", "\xf8\x88\x80\x80\x80"},
        {"bad continuation", "\xe2\x28\xa1"},
        {"cut short at the end", "text \xe2\x82"},
        {"invalid after a long ASCII run", "0123456789abcdefghij\xff tail"},
        {"invalid in a later line", "fine\nfine\n\xfe"},
    };
    for (const auto& c : refused) {
        // Only the first line is asked for, yet the file with the bad byte in its third line is
        // refused too: the whole file is checked, not just the lines returned.
        const QString file = write(QStringLiteral("bad-%1.txt").arg(QString::fromLatin1(c.name)), c.bytes);
        EXPECT_EQ(call("file_read", {{"path", file}, {"limit", 1}}),
                  "Error: The file is not valid UTF-8 text: " + file)
            << c.name;
    }
}

// A /proc file says it is empty and holds text: a file that has more than
// its stated size is read whole.
TEST_F(FileTools, ReadTakesAFileLongerThanItsStatedSize)
{
    const QString file = QStringLiteral("/proc/version");
    const QByteArray bytes = contents(file);
    ASSERT_FALSE(bytes.isEmpty());
    // The test rests on this: if the stated size were not zero, the read below would show nothing
    // about files that hold more than they claim.
    ASSERT_EQ(QFileInfo(file).size(), 0);
    const QStringList lines = QString::fromUtf8(bytes).split(u'\n');
    // The expected answer is built from the same bytes read separately, because the text differs
    // from one machine to the next.
    QStringList numbered;
    for (qsizetype i = 0; i < lines.size(); ++i)
        numbered << QStringLiteral("%1 | %2").arg(i + 1).arg(lines[i]);
    EXPECT_EQ(call("file_read", {{"path", file}}), numbered.join(u'\n'));
}

TEST_F(FileTools, EditReplacesExactlyOneOccurrence)
{
    const QString file = write("edit.txt", "alpha beta gamma");
    EXPECT_EQ(call("file_edit", {{"path", file}, {"old_string", "beta"}, {"new_string", "BETA"}}),
              "Successfully edited " + file);
    EXPECT_EQ(contents(file), "alpha BETA gamma");
    // A missing new_string counts as empty, so the edit deletes the match.
    EXPECT_EQ(call("file_edit", {{"path", file}, {"old_string", " gamma"}}), "Successfully edited " + file);
    EXPECT_EQ(contents(file), "alpha BETA");

    // "aa" could start at either of the first two letters, but matches are counted without
    // overlap. That makes one match, so the edit goes through and leaves "Xa".
    const QString triple = write("aaa.txt", "aaa");
    EXPECT_EQ(call("file_edit", {{"path", triple}, {"old_string", "aa"}, {"new_string", "X"}}),
              "Successfully edited " + triple);
    EXPECT_EQ(contents(triple), "Xa");

    // Three matches are refused as a whole; the contents check below makes sure that not even the
    // first one was replaced.
    const QString many = write("many.txt", "x-x-x");
    EXPECT_EQ(call("file_edit", {{"path", many}, {"old_string", "x"}, {"new_string", "y"}}),
              "Error: old_string found 3 times. Must be unique (found in 3 locations). Provide more context to make "
              "it unique.");
    EXPECT_EQ(contents(many), "x-x-x");
    EXPECT_EQ(call("file_edit", {{"path", many}, {"old_string", "zzz"}}), "Error: old_string not found in file.");
    EXPECT_EQ(call("file_edit", {{"path", many}, {"old_string", ""}}), "Error: old_string cannot be empty.");
    EXPECT_EQ(call("file_edit", {{"old_string", "x"}}), "Error: No path provided.");
    EXPECT_EQ(call("file_edit", {{"path", path("gone.txt")}, {"old_string", "x"}}),
              "Error: File not found: " + path("gone.txt"));
}

TEST_F(FileTools, EditNeverRewritesAFileItCouldNotDecode)
{
    // "x" occurs twice here, in "text" and on its own, so getting the UTF-8 error shows that
    // decoding is checked before matches are counted. Writing back a lossy decoding would destroy
    // the EF byte.
    const QByteArray latin1 = "na\xefve text with x\n";
    const QString file = write("latin1.txt", latin1);
    EXPECT_EQ(call("file_edit", {{"path", file}, {"old_string", "x"}, {"new_string", "y"}}),
              "Error: The file is not valid UTF-8 text: " + file);
    EXPECT_EQ(contents(file), latin1);

    // A byte-order mark survives an edit.
    const QString bom = write("bom.txt", "\xef\xbb\xbfkeep me");
    EXPECT_EQ(call("file_edit", {{"path", bom}, {"old_string", "keep"}, {"new_string", "kept"}}),
              "Successfully edited " + bom);
    EXPECT_EQ(contents(bom), "\xef\xbb\xbfkept me");
}

TEST_F(FileTools, WritesThroughASymlinkKeepTheLinkAndTheModeBits)
{
    // A dotfile kept elsewhere and linked in, as dotfile managers do.
    const QString target = write("dotfiles/bashrc", "old\n");
    const QString link = path(".bashrc");
    ASSERT_TRUE(QFile::link(target, link));
    // The answer names the link as the caller gave it, though the bytes go to its target.
    // Replacing the path itself by a new file would turn the link into a regular file and leave
    // the target with its old text.
    EXPECT_EQ(call("file_edit", {{"path", link}, {"old_string", "old"}, {"new_string", "new"}}),
              "Successfully edited " + link);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contents(target), "new\n");
    EXPECT_EQ(call("file_write", {{"path", link}, {"content", "written\n"}}), "Wrote 8 bytes to " + link);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contents(target), "written\n");

    const QString script = write("run.sh", "#!/bin/sh\necho one\n");
    // A newly created file would normally have no execute bits, so 0754 shows whether the mode is
    // carried over when the contents are replaced.
    ASSERT_EQ(::chmod(QFile::encodeName(script).constData(), 0754), 0);
    EXPECT_EQ(call("file_edit", {{"path", script}, {"old_string", "one"}, {"new_string", "two"}}),
              "Successfully edited " + script);
    EXPECT_EQ(modeOf(script), mode_t(0754));
    EXPECT_EQ(call("file_write", {{"path", script}, {"content", "#!/bin/sh\n"}}), "Wrote 10 bytes to " + script);
    EXPECT_EQ(modeOf(script), mode_t(0754));
}

TEST_F(FileTools, WriteCreatesFoldersAndCountsUtf8Bytes)
{
    const QString nested = path("a/b/c/word.txt");
    // Five characters but six bytes, since é takes two in UTF-8.
    EXPECT_EQ(call("file_write", {{"path", nested}, {"content", "héllo"}}), "Wrote 6 bytes to " + nested);
    EXPECT_EQ(contents(nested), "h\xc3\xa9llo");
    // Missing content counts as empty and is no error: the existing file is cut to zero bytes.
    EXPECT_EQ(call("file_write", {{"path", nested}}), "Wrote 0 bytes to " + nested);
    EXPECT_EQ(contents(nested), "");
    EXPECT_EQ(call("file_write", {{"content", "x"}}), "Error: No path provided.");

    const QString folder = path("a/b");
    // Only the start of the message is compared; what matters besides is that the folder is still
    // a folder afterwards.
    const QString result = call("file_write", {{"path", folder}, {"content", "x"}});
    EXPECT_TRUE(result.startsWith("Error: Could not write " + folder)) << result.toStdString();
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST_F(FileTools, WriteAndEditReplaceOnlyARegularFile)
{
    // Special files keep what they are: swapped for a regular file they
    // would break whatever reads or writes them.
    const QString fifo = path("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString socketPath = path("socket");
    // bind() alone creates the socket file, so nothing has to listen or connect.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first, and the copy below stops one byte short of the array, so the path always ends
    // in a NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, QFile::encodeName(socketPath).constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const QString linkToFifo = path("link-to-pipe");
    ASSERT_TRUE(QFile::link(fifo, linkToFifo));
    // The link is paired with S_IFIFO because the check below uses stat, which follows it; a
    // regular file put in the link's place would show up as another type.
    QList<std::pair<QString, mode_t>> specials{{fifo, S_IFIFO}, {socketPath, S_IFSOCK}, {linkToFifo, S_IFIFO}};
    // A device like /dev/full, made here (only root may).
    const QString full = path("full");
    // Without the privilege mknod fails, and the device is simply left out of the cases.
    if (::mknod(QFile::encodeName(full).constData(), S_IFCHR | 0666, makedev(1, 7)) == 0)
        specials.append({full, S_IFCHR});

    for (const auto& [special, type] : specials) {
        EXPECT_EQ(call("file_write", {{"path", special}, {"content", "x"}}), "Error: Not a regular file: " + special);
        EXPECT_EQ(call("file_edit", {{"path", special}, {"old_string", "x"}, {"new_string", "y"}}),
                  "Error: Not a regular file: " + special);
        // The type is read again after both calls, since a correct error message alone would not
        // show that the file was left in place.
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(special).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & S_IFMT, type) << special.toStdString() << " was replaced";
    }
    ::close(listener);
}

TEST_F(FileTools, APathThatCannotBeLookedAtSaysWhyInsteadOfNotFound)
{
    const QString loop = path("loop");
    ASSERT_TRUE(QFile::link(loop, loop)); // a link to itself
    // Looking up a name below a regular file fails because a part of the path is no folder; the
    // tools report that as not found instead of giving the system's reason.
    const QString throughFile = write("plain.txt", "x") + "/inside";
    // Taken from the system rather than spelled out, so the comparison holds whatever wording the
    // C library uses.
    const QString loopText = QString::fromLocal8Bit(std::strerror(ELOOP));
    const struct {
        const char* tool;
        QJsonObject input;
        QString expected;
    } cases[] = {
        {"file_read", {{"path", loop}}, "Error: Could not read " + loop + ": " + loopText},
        {"file_edit", {{"path", loop}, {"old_string", "a"}}, "Error: Could not read " + loop + ": " + loopText},
        {"file_list", {{"path", loop}}, "Error: Could not list " + loop + ": " + loopText},
        {"file_search", {{"pattern", "a"}, {"path", loop}}, "Error: Could not search " + loop + ": " + loopText},
        // A path through a file names nothing.
        {"file_read", {{"path", throughFile}}, "Error: File not found: " + throughFile},
        {"file_list", {{"path", throughFile}}, "Error: Directory not found: " + throughFile},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.tool, c.input), c.expected) << c.tool;
}

TEST_F(FileTools, ListFiltersByWildcardAndSortsByCodePoint)
{
    const QString folder = path("list");
    write("list/b.txt", "");
    write("list/A.txt", "");
    write("list/c.md", "");
    write("list/.hidden", "");
    write("list/sub/deep.txt", "");
    write("list/sub/z.md", "");

    // Code points put "." (2E) before "A" (41) and "A" before "b" (62), where a locale's order
    // might ignore case or the dot. Hidden entries are listed, and a folder looks like any other
    // name.
    EXPECT_EQ(call("file_list", {{"path", folder}}), ".hidden\nA.txt\nb.txt\nc.md\nsub");
    EXPECT_EQ(call("file_list", {{"path", folder}, {"pattern", "*.txt"}}), "A.txt\nb.txt");
    EXPECT_EQ(call("file_list", {{"path", folder}, {"pattern", "?.md"}}), "c.md");
    // The pattern is held against each entry's own name, not its relative path, and does not limit
    // where the walk goes: "sub" fails "*.txt" but is still entered.
    EXPECT_EQ(call("file_list", {{"path", folder}, {"pattern", "*.txt"}, {"recursive", true}}),
              "A.txt\nb.txt\nsub/deep.txt");
    EXPECT_EQ(call("file_list", {{"path", folder}, {"recursive", true}}),
              ".hidden\nA.txt\nb.txt\nc.md\nsub\nsub/deep.txt\nsub/z.md");
    // An empty pattern is not the same as none: it matches only an empty name, so nothing is
    // listed.
    EXPECT_EQ(call("file_list", {{"path", folder}, {"pattern", ""}}), "(empty directory)");
    // Only * and ? are special. Brackets stand for themselves, so this does not match A.txt or
    // b.txt.
    EXPECT_EQ(call("file_list", {{"path", folder}, {"pattern", "[ab].txt"}}), "(empty directory)");

    QDir().mkpath(path("empty"));
    EXPECT_EQ(call("file_list", {{"path", path("empty")}}), "(empty directory)");
    EXPECT_EQ(call("file_list", {{"path", path("list/c.md")}}), "Error: Directory not found: " + path("list/c.md"));
    EXPECT_EQ(call("file_list", {{"path", path("nothing")}}), "Error: Directory not found: " + path("nothing"));
    EXPECT_EQ(call("file_list", {}), "Error: No path provided.");
}

// A name is one line of the listing whatever it holds: a line break can't
// forge another entry, an escape sequence reaches no terminal raw.
TEST_F(FileTools, ListWritesOutTheHiddenCharactersOfNames)
{
    const QString folder = path("names");
    write("names/real.txt", "");
    write("names/a\nforged-secret.key", "");
    write("names/b\x1b[2Jcleared", "");
    write("names/sub/c\rback", "");
    write("names/d\u202Etxt.exe", "");

    // Splitting at line breaks is the check itself: a raw newline in the first name would give one
    // more entry. U+202E reverses the display order of the text after it, which is why it is
    // written out as well.
    EXPECT_EQ(call("file_list", {{"path", folder}}).split('\n'),
              (QStringList{"a\\nforged-secret.key", "b\\u{001B}[2Jcleared", "d\\u{202E}txt.exe", "real.txt", "sub"}));
    // The pattern is compared with the real name, and only the output is escaped.
    EXPECT_EQ(call("file_list", {{"path", folder}, {"recursive", true}, {"pattern", "c*"}}), "sub/c\\rback");
}

TEST_F(FileTools, ListStopsAtItsCapAndSaysSo)
{
    const QString folder = path("crowd");
    QDir().mkpath(folder);
    // The temporary QFile closes at once, so the loop does not hold thousands of descriptors open.
    for (int i = 0; i < FileToolSupport::maxListEntries + 10; ++i)
        QFile(folder + QStringLiteral("/f%1").arg(i, 5, 10, QLatin1Char('0'))).open(QIODevice::WriteOnly);
    const QStringList lines = call("file_list", {{"path", folder}}).split('\n');
    // The extra line is the notice, so the cap counts entries alone.
    ASSERT_EQ(lines.size(), FileToolSupport::maxListEntries + 1);
    EXPECT_EQ(lines.last(), QStringLiteral("…(listing stopped at %1 entries)").arg(FileToolSupport::maxListEntries));
}

TEST_F(FileTools, ARecursiveListingPassesOverEntriesThatVanishUnderIt)
{
    // As under /proc, where processes come and go during a walk: another
    // thread makes and removes folders the whole time, next to every file
    // the listing must find.
    QStringList expectedLines;
    QList<QByteArray> churned;
    for (int i = 0; i < 8; ++i) {
        const QString name = QStringLiteral("s%1/keep-%1").arg(i);
        write("list/" + name, "");
        expectedLines.append(name);
        // Encoded ahead of time so that the thread has little to do but make and remove folders.
        const QByteArray churn = QFile::encodeName(path(QStringLiteral("list/s%1/churn").arg(i)));
        ASSERT_EQ(::mkdir(churn.constData(), 0700), 0);
        for (int j = 0; j < 16; ++j)
            churned.append(churn + "/d" + QByteArray::number(j));
    }
    // Written by one thread and read by the other, hence atomic, like the counter below.
    std::atomic<bool> done{false};
    std::atomic<int> cycles{0};
    std::thread churner([&] {
        while (!done.load()) {
            for (const QByteArray& folder : churned) {
                ::mkdir(folder.constData(), 0700);
                ::mkdir((folder + "/inner").constData(), 0700);
            }
            // The inner folder goes first because rmdir refuses one that is not empty.
            for (const QByteArray& folder : churned) {
                ::rmdir((folder + "/inner").constData());
                ::rmdir(folder.constData());
            }
            ++cycles;
        }
    });
    // Already in the listing's order, s0 to s7, so it needs no sorting. It holds no notes either:
    // a folder that vanished must not be reported as one that could not be read.
    const QString expected = expectedLines.join('\n');
    // The checks in the loop are not fatal on purpose: leaving the test here would destroy a
    // thread that has not been joined and end the whole program.
    for (int round = 0; round < 40; ++round)
        EXPECT_EQ(call("file_list", {{"path", path("list")}, {"pattern", "keep-*"}, {"recursive", true}}).toStdString(),
                  expected.toStdString())
            << "round " << round;
    done = true;
    churner.join();
    // Fails if the thread never finished a pass, in which case the rounds above would have shown
    // nothing.
    EXPECT_GT(cycles.load(), 0);
}

TEST_F(FileTools, ARecursiveListingNamesEachFolderItCouldNotRead)
{
    write("list/open/seen.txt", "");
    write("list/locked/hidden.txt", "");
    write("list/locked-too/hidden.txt", "");
    // Mode 0 hides what is inside, not the folder's own name, which belongs to its parent "list".
    // So both names are listed while hidden.txt is not.
    for (const char* name : {"list/locked", "list/locked-too"})
        ASSERT_EQ(::chmod(QFile::encodeName(path(name)).constData(), 0), 0);
    const QString permission = QString::fromLocal8Bit(std::strerror(EACCES));
    // Without root's power to read everything (the tests may run as root).
    const QString listing = withoutReadingEverything(
        [&] { return FileToolSupport::listDirectory(path("list"), std::nullopt, true); });
    // Entries come first and the notes follow, one for each folder. listDirectory is called
    // directly so that the walk runs on the thread that gave up the capabilities.
    EXPECT_EQ(listing, "locked\nlocked-too\nopen\nopen/seen.txt\n"
                       "…(could not read locked: " + permission + ")\n"
                       "…(could not read locked-too: " + permission + ")");
    const QString filtered = withoutReadingEverything(
        [&] { return FileToolSupport::listDirectory(path("list"), QStringLiteral("*.md"), true); });
    // "(empty directory)" would claim that nothing matched, which can't be known with two folders
    // unread, so the notes stand alone.
    EXPECT_EQ(filtered, "…(could not read locked: " + permission + ")\n"
                        "…(could not read locked-too: " + permission + ")")
        << "no match, yet the answer is not an empty folder";
    // Permissions are given back so that the temporary folder can be removed when the tests don't
    // run as root.
    for (const char* name : {"list/locked", "list/locked-too"})
        ::chmod(QFile::encodeName(path(name)).constData(), 0700);
}

TEST_F(FileTools, StopEndsALongListingWhileItWalks)
{
    // A tree the walk needs a while for, searched for a name it does not hold.
    const QByteArray root = QFile::encodeName(path("big"));
    ASSERT_EQ(::mkdir(root.constData(), 0700), 0);
    // 250 folders of 250 files make 62,500 entries, enough for the stop to arrive before the walk
    // is over.
    for (int folder = 0; folder < 250; ++folder) {
        const QByteArray sub = root + "/f" + QByteArray::number(folder);
        ::mkdir(sub.constData(), 0700);
        for (int file = 0; file < 250; ++file)
            ::close(::open((sub + "/e" + QByteArray::number(file)).constData(), O_CREAT | O_WRONLY, 0600));
    }
    manager = std::make_unique<SystemToolManager>(
        SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), ToolPrograms()});
    const llm::Tool list = manager->activeTools(ToolExecutionPolicy(true, QStringLiteral("file_list"))).value("file_list");
    llm::CancelToken cancel;
    // Recorded separately because a call stopped before it began gives the same message; only this
    // shows that the walk was under way.
    bool walking = false;
    // Queued before the call, which returns only with the result; the lambda then runs from the
    // event loop while the call is waiting.
    QTimer::singleShot(0, [&] {
        // Stopped once the walk has a folder of the tree open.
        walking = systemtoolstest::spinUntil([&] { return openFolderUnder(QFile::decodeName(root)); }, 20000);
        cancel.cancel();
    });
    const QString result = systemtoolstest::callToolText(
        list, QJsonObject{{"path", QFile::decodeName(root)}, {"pattern", "absent"}, {"recursive", true}}, cancel);
    EXPECT_TRUE(walking);
    EXPECT_EQ(result, "Error: The listing was stopped.");
}

// Stop while a file of the largest size taken is being read: the read ends
// with the block under way, and an edit leaves the file as it was.
TEST_F(FileTools, StopEndsALongReadWhileItReads)
{
    // Lines of 100 bytes, as many as fit: the division rounds down, so the file stays within the
    // limit and is not refused for its size.
    const QByteArray text = (QByteArray(99, 'x') + '\n').repeated(FileToolSupport::maxReadBytes / 100);
    const QString file = write("big.txt", text);
    manager = std::make_unique<SystemToolManager>(
        SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), ToolPrograms()});
    const struct {
        const char* tool;
        QJsonObject input;
    } cases[] = {
        {"file_read", QJsonObject{{"path", file}}},
        {"file_edit", QJsonObject{{"path", file}, {"old_string", "x\n"}, {"new_string", "y\n"}}},
    };
    for (const auto& c : cases) {
        // A gate for each case, so the count of reads starts at zero again. It has to exist before
        // the tool opens the file.
        ReadGate gate(file);
        // The skip ends the test here, for both tools, since without the gate there is no telling
        // when a read is under way.
        if (!gate.works())
            GTEST_SKIP() << "fanotify's permission events need CAP_SYS_ADMIN";
        const QString name = QString::fromLatin1(c.tool);
        const llm::Tool tool = manager->activeTools(ToolExecutionPolicy(true, name)).value(name);
        llm::CancelToken cancel;
        bool reading = false;
        QTimer::singleShot(0, [&] {
            reading = systemtoolstest::spinUntil([&] { return gate.reads() > 0; }, 20000);
            // The cancel has to come before the release. The other way round, the reader could
            // start on its next block before it sees the stop, and the count of one below would
            // fail now and then. The release happens even when the wait above timed out, so the
            // call can't hang.
            cancel.cancel();
            gate.letThrough();
        });
        const QString result = callToolText(tool, c.input, cancel);
        EXPECT_TRUE(reading) << c.tool;
        EXPECT_EQ(result, "Error: Reading the file was stopped.") << c.tool;
        // Exactly one: the block held when the stop came is finished, and no other is begun.
        EXPECT_EQ(gate.reads(), 1) << c.tool << ": blocks were read after the stop";
    }
    // The gates are gone by now, so this read is not held. "x\n" occurs many times in the file,
    // but the edit was stopped before it could complain about that.
    EXPECT_EQ(contents(file), text);
}

TEST_F(FileTools, AStoppedCallReadsNothing)
{
    const QString file = write("file.txt", "text");
    manager = std::make_unique<SystemToolManager>(
        SystemToolManager::Options{dir.filePath(QStringLiteral("kelm.conf")), ToolPrograms()});
    llm::CancelToken cancel;
    // Cancelled before any call starts, so the tools have to look at the token before their first
    // read and not just between blocks.
    cancel.cancel();
    const auto tool = [&](const char* name) {
        return manager->activeTools(ToolExecutionPolicy(true, QString::fromLatin1(name))).value(QString::fromLatin1(name));
    };
    EXPECT_EQ(systemtoolstest::callToolText(tool("file_read"), QJsonObject{{"path", file}}, cancel),
              "Error: Reading the file was stopped.");
    // The text occurs exactly once, so without the stop this edit would succeed and change the
    // file.
    EXPECT_EQ(systemtoolstest::callToolText(tool("file_edit"),
                                            QJsonObject{{"path", file}, {"old_string", "text"}, {"new_string", "new"}},
                                            cancel),
              "Error: Reading the file was stopped.");
    EXPECT_EQ(contents(file), "text");
    EXPECT_EQ(systemtoolstest::callToolText(tool("file_list"), QJsonObject{{"path", path(".")}}, cancel),
              "Error: The listing was stopped.");
}

TEST(FileToolWildcards, MatchTheWholeName)
{
    // Matching is case-sensitive; * may stand for nothing and ? for exactly one character. The
    // emoji is two UTF-16 units but counts as one. In "a-c-b" no c follows the b, so "a*b*c"
    // fails, while in "a-b-b-c" the second star takes "-b-".
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.txt", "a.txt", true},   {"*.txt", "a.txt.bak", false}, {"*.TXT", "a.txt", false},
        {"a?c", "abc", true},       {"a?c", "ac", false},          {"*", "", true},
        {"**x*", "yyxyy", true},    {"é*", "été", true},           {"?", "😀", true},
        {"a*b*c", "a-b-b-c", true}, {"a*b*c", "a-c-b", false},     {"", "anything", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileToolSupport::wildcardMatches(QString::fromUtf8(c.pattern), QString::fromUtf8(c.name)), c.matches)
            << c.pattern << " vs " << c.name;
}

TEST_F(FileTools, SearchRunsGrepOverTheTree)
{
    const QString folder = path("tree");
    write("tree/notes.md", "first\n-flag here\nneedle one\n");
    write("tree/code.cpp", "int needle = 2;\n");
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + "/pipe").constData(), 0600), 0); // must not block the search

    const QString all = call("file_search", {{"pattern", "needle"}, {"path", folder}});
    // grep prints files in the order it meets them in the folder, which is not fixed, so the lines
    // are sorted before they are compared.
    QStringList lines = all.split('\n');
    lines.sort();
    EXPECT_EQ(lines, QStringList({folder + "/code.cpp:1:int needle = 2;", folder + "/notes.md:3:needle one"}));
    EXPECT_EQ(call("file_search", {{"pattern", "needle"}, {"path", folder}, {"include", "*.md"}}),
              folder + "/notes.md:3:needle one");
    // The pattern starts with a dash and must reach grep as a pattern; taken for an option it
    // would give an error or another search.
    EXPECT_EQ(call("file_search", {{"pattern", "-flag"}, {"path", folder}}), folder + "/notes.md:2:-flag here");
    EXPECT_EQ(call("file_search", {{"pattern", "absent"}, {"path", folder}}), "No matches found.");
    EXPECT_EQ(call("file_search", {{"path", folder}}), "Error: No pattern provided.");
    EXPECT_EQ(call("file_search", {{"pattern", "x"}}), "Error: No path provided.");

    // In a basic regular expression \{ opens a repeat count, and this one is never closed. grep's
    // complaint is passed on as the error; only one word of it is checked, since the rest is
    // grep's own wording.
    const QString bad = call("file_search", {{"pattern", "a\\{1"}, {"path", folder}});
    EXPECT_TRUE(bad.startsWith("Error: ") && bad.contains("Unmatched")) << bad.toStdString();
    EXPECT_EQ(call("file_search", {{"pattern", "x"}, {"path", path("no-such-folder")}}),
              "Error: No such file or directory: " + path("no-such-folder"));
}

TEST_F(FileTools, SearchUnderTheCLocaleKeepsMatchesInFilesWhoseNamesAreNotUtf8)
{
    const QByteArray folder = QFile::encodeName(path("latin1"));
    ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
    // Made with open() and raw bytes, because the lone E9 is not UTF-8 and the name could not be
    // carried faithfully in a QString.
    for (const QByteArray& name : {QByteArray("caf\xe9.txt"), QByteArray("plain.txt")}) {
        const int fd = ::open((folder + '/' + name).constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "needle\n", 7), 7);
        ::close(fd);
    }
    // Set before the call, so the grep that it starts inherits the C locale.
    const systemtoolstest::ScopedEnvironment locale("LC_ALL", "C");
    QStringList lines = call("file_search", {{"pattern", "needle"}, {"path", QFile::decodeName(folder)}}).split('\n');
    // Two matches and the closing note. The note is taken off the end first, because sorting would
    // mix it in with the matches.
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.takeLast(), "…(1 byte that is not UTF-8 text is shown as \uFFFD; nothing else was changed)");
    lines.sort();
    EXPECT_EQ(lines, QStringList({QFile::decodeName(folder) + "/caf\uFFFD.txt:1:needle",
                                  QFile::decodeName(folder) + "/plain.txt:1:needle"}));
}

TEST_F(FileTools, SearchKeepsMatchesWhenGrepAlsoMetAnError)
{
    // grep ends with 2 when a file could not be read, after printing the
    // matches it found elsewhere (as root every file is readable, so a
    // stand-in plays that part).
    const QString stand_in = write("grep.sh", "#!/bin/sh\necho 'a.txt:1:found'\necho 'grep: b.txt: Permission denied' >&2\nexit 2\n");
    ::chmod(QFile::encodeName(stand_in).constData(), 0755);
    // Prints nothing on standard output, so with the same exit code 2 there is no match to keep,
    // and the text on standard error becomes the answer.
    const QString nothing = write("grep-none.sh", "#!/bin/sh\necho 'grep: b.txt: Permission denied' >&2\nexit 2\n");
    ::chmod(QFile::encodeName(nothing).constData(), 0755);
    ToolPrograms programs;
    // The path given below does not matter, since the script ignores its arguments. The expected
    // answer is the match alone, without grep's complaint about b.txt.
    programs.grep = stand_in;
    EXPECT_EQ(call("file_search", {{"pattern", "found"}, {"path", "."}}, programs), "a.txt:1:found");
    programs.grep = nothing;
    EXPECT_EQ(call("file_search", {{"pattern", "found"}, {"path", "."}}, programs),
              "Error: grep: b.txt: Permission denied");
}

} // namespace
