// CodeTextSync: a code view's document follows its text by appending what
// streams in, keeps its line spacing and reports its widest line.
#include "Features/Markdown/CodeTextSync.h"
#include "Features/Markdown/MarkdownBlockModel.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <memory>

namespace {

class CodeTextSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        edit = makeEdit();
        ASSERT_TRUE(edit);
        document = edit->property("textDocument").value<QQuickTextDocument*>();
        ASSERT_TRUE(document);
        sync.setDocument(document);
        sync.setLineSpacing(3);
    }

    std::unique_ptr<QQuickItem> makeEdit()
    {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nTextEdit { textFormat: TextEdit.PlainText; wrapMode: TextEdit.NoWrap; "
                          "font.family: \"monospace\"; font.pixelSize: 12 }",
                          QUrl(QStringLiteral("qrc:/tests/CodeEdit.qml")));
        std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
        EXPECT_TRUE(item) << component.errorString().toStdString();
        return item;
    }

    QTextDocument* doc() const { return document->textDocument(); }

    bool everyBlockSpaced(qreal spacing) const
    {
        for (QTextBlock b = doc()->begin(); b.isValid(); b = b.next()) {
            if (b.blockFormat().lineHeightType() != QTextBlockFormat::LineDistanceHeight
                || b.blockFormat().lineHeight() != spacing)
                return false;
        }
        return true;
    }

    QQmlEngine engine;
    std::unique_ptr<QQuickItem> edit;
    QQuickTextDocument* document = nullptr;
    CodeTextSync sync;
};

TEST_F(CodeTextSyncTest, GrowingTextIsAppendedAndSpaced)
{
    sync.setText(QStringLiteral("int a;\nint b;"));
    sync.setText(QStringLiteral("int a;\nint b;\nint c;\n"));
    EXPECT_TRUE(sync.lastUpdateAppended());
    EXPECT_EQ(doc()->toPlainText(), QStringLiteral("int a;\nint b;\nint c;\n"));
    EXPECT_EQ(doc()->blockCount(), 4);
    EXPECT_TRUE(everyBlockSpaced(3));
}

TEST_F(CodeTextSyncTest, OtherChangesReplaceTheText)
{
    sync.setText(QStringLiteral("first\nsecond"));
    sync.setText(QStringLiteral("first\nSECOND"));
    EXPECT_FALSE(sync.lastUpdateAppended());
    EXPECT_EQ(doc()->toPlainText(), QStringLiteral("first\nSECOND"));
    sync.setText(QStringLiteral("first"));
    EXPECT_FALSE(sync.lastUpdateAppended());
    EXPECT_EQ(doc()->toPlainText(), QStringLiteral("first"));
    EXPECT_TRUE(everyBlockSpaced(3));
}

TEST_F(CodeTextSyncTest, ADocumentChangedElsewhereIsNotAppendedTo)
{
    sync.setText(QStringLiteral("abc"));
    QTextCursor(doc()).insertText(QStringLiteral("typed "));
    sync.setText(QStringLiteral("abcdef"));
    EXPECT_FALSE(sync.lastUpdateAppended());
    EXPECT_EQ(doc()->toPlainText(), QStringLiteral("abcdef"));
}

TEST_F(CodeTextSyncTest, NaturalWidthIsTheWidestLine)
{
    sync.setText(QStringLiteral("ab"));
    const qreal narrow = sync.naturalWidth();
    EXPECT_GT(narrow, 0);
    sync.setText(QStringLiteral("ab\n") + QString(40, QLatin1Char('x')));
    const qreal wide = sync.naturalWidth();
    EXPECT_GT(wide, narrow * 10);
    sync.setText(QStringLiteral("ab\n") + QString(40, QLatin1Char('x')) + QStringLiteral("\nshort"));
    EXPECT_EQ(sync.naturalWidth(), wide);   // a shorter new line changes nothing
    sync.setText(QStringLiteral("ab"));
    EXPECT_EQ(sync.naturalWidth(), narrow);
}

TEST_F(CodeTextSyncTest, FollowsACodeRowOfTheBlockModel)
{
    MarkdownBlockModel model;
    model.setMarkdown(QStringLiteral("Intro\n\n```py\nx = 1\n"));
    ASSERT_EQ(model.count(), 2);

    const std::unique_ptr<QQuickItem> numbersEdit = makeEdit();
    CodeTextSync numbers;
    numbers.setDocument(numbersEdit->property("textDocument").value<QQuickTextDocument*>());
    numbers.setPart(CodeTextSync::Part::LineNumbers);
    numbers.setBlocks(&model);
    numbers.setRow(1);
    EXPECT_EQ(numbers.text(), QStringLiteral("1"));

    sync.setPart(CodeTextSync::Part::DrawnCode);
    sync.setBlocks(&model);
    sync.setRow(1);
    EXPECT_EQ(sync.text(), QStringLiteral("x = 1"));

    model.setMarkdown(QStringLiteral("Intro\n\n```py\nx = 1\n\ty = 2"));
    EXPECT_EQ(sync.text(), QStringLiteral("x = 1\n    y = 2"));
    EXPECT_TRUE(sync.lastUpdateAppended());
    EXPECT_EQ(numbers.text(), QStringLiteral("1\n2"));

    // Text added to the last line: the numbers are not rebuilt.
    model.setMarkdown(QStringLiteral("Intro\n\n```py\nx = 1\n\ty = 2 + 3"));
    EXPECT_EQ(sync.text(), QStringLiteral("x = 1\n    y = 2 + 3"));
    EXPECT_EQ(numbers.text(), QStringLiteral("1\n2"));
}

}
