/*
 * Holds the icon picker's catalogue of symbol names, grouped in categories, and turns a name into
 * the URL of its bundled image. Listing and searching both walk the same table, so its order is
 * the order in which symbols come back. Finding an image does not consult the table: it checks the
 * shape of the name and then looks for a matching file in the program's resources, so a name
 * outside the catalogue can resolve too.
 */
#include "Features/Commands/IconCatalogue.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>

namespace IconCatalogue {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Nothing here checks its entries against the image files: a symbol added to it also
// needs an .svg of the same name in one of the folders symbolSource searches, and a name that fits
// the pattern there, or its source comes back empty.
const QList<Category>& iconCategories()
{
    // Each entry is the category's label followed by its symbols. Searches look at the symbols
    // alone, so changing a label does not alter what a search finds, whereas moving a symbol
    // changes its place in the results.
    static const QList<Category> table{
        {QStringLiteral("AI & Sparkle"),
         {QStringLiteral("brain"),
          QStringLiteral("brain.head.profile"),
          QStringLiteral("sparkles"),
          QStringLiteral("wand.and.stars"),
          QStringLiteral("cpu"),
          QStringLiteral("eye"),
          QStringLiteral("lightbulb"),
          QStringLiteral("bolt.fill"),
          QStringLiteral("wand.and.rays"),
          QStringLiteral("atom"),
          QStringLiteral("function"),
          QStringLiteral("memorychip"),
          QStringLiteral("lightbulb.max"),
          QStringLiteral("eye.trianglebadge.exclamationmark"),
          QStringLiteral("binoculars"),
          QStringLiteral("scope")}},
        {QStringLiteral("Writing & Text"),
         {QStringLiteral("pencil"),
          QStringLiteral("square.and.pencil"),
          QStringLiteral("doc.text"),
          QStringLiteral("text.bubble"),
          QStringLiteral("character.cursor.ibeam"),
          QStringLiteral("textformat"),
          QStringLiteral("quote.bubble"),
          QStringLiteral("list.bullet"),
          QStringLiteral("highlighter"),
          QStringLiteral("pencil.and.outline"),
          QStringLiteral("note.text"),
          QStringLiteral("doc.plaintext"),
          QStringLiteral("text.alignleft"),
          QStringLiteral("text.redaction"),
          QStringLiteral("character.textbox"),
          QStringLiteral("list.clipboard")}},
        {QStringLiteral("Tools & Settings"),
         {QStringLiteral("wrench"),
          QStringLiteral("gearshape"),
          QStringLiteral("hammer"),
          QStringLiteral("magnifyingglass"),
          QStringLiteral("slider.horizontal.3"),
          QStringLiteral("terminal"),
          QStringLiteral("key"),
          QStringLiteral("lock"),
          QStringLiteral("wrench.and.screwdriver"),
          QStringLiteral("gearshape.2"),
          QStringLiteral("scissors"),
          QStringLiteral("paintbrush.pointed"),
          QStringLiteral("eyedropper"),
          QStringLiteral("ruler"),
          QStringLiteral("level"),
          QStringLiteral("screwdriver")}},
        {QStringLiteral("Communication"),
         {QStringLiteral("bubble.left"),
          QStringLiteral("bubble.left.and.bubble.right"),
          QStringLiteral("envelope"),
          QStringLiteral("paperplane"),
          QStringLiteral("phone"),
          QStringLiteral("video"),
          QStringLiteral("mic"),
          QStringLiteral("speaker.wave.2"),
          QStringLiteral("message"),
          QStringLiteral("captions.bubble"),
          QStringLiteral("ellipsis.bubble"),
          QStringLiteral("bubble.left.and.text.bubble.right"),
          QStringLiteral("envelope.open"),
          QStringLiteral("paperplane.circle"),
          QStringLiteral("megaphone"),
          QStringLiteral("bell")}},
        {QStringLiteral("Media & Design"),
         {QStringLiteral("paintbrush"),
          QStringLiteral("paintpalette"),
          QStringLiteral("photo"),
          QStringLiteral("camera"),
          QStringLiteral("film"),
          QStringLiteral("music.note"),
          QStringLiteral("theatermasks"),
          QStringLiteral("swatchpalette"),
          QStringLiteral("camera.aperture"),
          QStringLiteral("waveform"),
          QStringLiteral("pianokeys"),
          QStringLiteral("guitars"),
          QStringLiteral("photo.artframe"),
          QStringLiteral("rectangle.3.group"),
          QStringLiteral("circle.hexagongrid"),
          QStringLiteral("puzzlepiece")}},
        {QStringLiteral("Data & Files"),
         {QStringLiteral("folder"),
          QStringLiteral("doc"),
          QStringLiteral("tray.full"),
          QStringLiteral("archivebox"),
          QStringLiteral("externaldrive"),
          QStringLiteral("chart.bar"),
          QStringLiteral("chart.line.uptrend.xyaxis"),
          QStringLiteral("tablecells"),
          QStringLiteral("cylinder"),
          QStringLiteral("opticaldiscdrive"),
          QStringLiteral("internaldrive"),
          QStringLiteral("server.rack"),
          QStringLiteral("chart.pie"),
          QStringLiteral("chart.dots.scatter"),
          QStringLiteral("doc.zipper"),
          QStringLiteral("filemenu.and.selection")}},
        {QStringLiteral("Arrows & Actions"),
         {QStringLiteral("arrow.triangle.2.circlepath"),
          QStringLiteral("arrow.up.doc"),
          QStringLiteral("square.and.arrow.up"),
          QStringLiteral("play"),
          QStringLiteral("checkmark.seal"),
          QStringLiteral("xmark.octagon"),
          QStringLiteral("flag"),
          QStringLiteral("bookmark"),
          QStringLiteral("arrow.right.arrow.left"),
          QStringLiteral("arrow.turn.up.right"),
          QStringLiteral("repeat"),
          QStringLiteral("shuffle"),
          QStringLiteral("goforward"),
          QStringLiteral("arrow.uturn.backward"),
          QStringLiteral("pip.enter"),
          QStringLiteral("pip.exit")}},
        {QStringLiteral("Objects"),
         {QStringLiteral("star"),
          QStringLiteral("heart"),
          QStringLiteral("flame"),
          QStringLiteral("leaf"),
          QStringLiteral("globe"),
          QStringLiteral("clock"),
          QStringLiteral("tag"),
          QStringLiteral("mappin"),
          QStringLiteral("gift"),
          QStringLiteral("bag"),
          QStringLiteral("cart"),
          QStringLiteral("creditcard"),
          QStringLiteral("house"),
          QStringLiteral("building.2"),
          QStringLiteral("cup.and.saucer"),
          QStringLiteral("birthday.cake")}},
        {QStringLiteral("Shapes & Symbols"),
         {QStringLiteral("circle"),
          QStringLiteral("square"),
          QStringLiteral("triangle"),
          QStringLiteral("diamond"),
          QStringLiteral("hexagon"),
          QStringLiteral("shield"),
          QStringLiteral("seal"),
          QStringLiteral("app"),
          QStringLiteral("star.circle"),
          QStringLiteral("heart.circle"),
          QStringLiteral("bolt.circle"),
          QStringLiteral("checkmark.circle"),
          QStringLiteral("exclamationmark.triangle"),
          QStringLiteral("questionmark.circle"),
          QStringLiteral("info.circle"),
          QStringLiteral("number")}},
        {QStringLiteral("Nature & Weather"),
         {QStringLiteral("sun.max"),
          QStringLiteral("moon"),
          QStringLiteral("cloud"),
          QStringLiteral("snowflake"),
          QStringLiteral("drop"),
          QStringLiteral("wind"),
          QStringLiteral("tornado"),
          QStringLiteral("rainbow"),
          QStringLiteral("tree"),
          QStringLiteral("leaf.arrow.triangle.circlepath"),
          QStringLiteral("ant"),
          QStringLiteral("ladybug"),
          QStringLiteral("hare"),
          QStringLiteral("tortoise"),
          QStringLiteral("bird"),
          QStringLiteral("fish")}},
        {QStringLiteral("Devices & Tech"),
         {QStringLiteral("desktopcomputer"),
          QStringLiteral("laptopcomputer"),
          QStringLiteral("iphone"),
          QStringLiteral("ipad"),
          QStringLiteral("applewatch"),
          QStringLiteral("headphones"),
          QStringLiteral("airpods"),
          QStringLiteral("homepod"),
          QStringLiteral("gamecontroller"),
          QStringLiteral("keyboard"),
          QStringLiteral("computermouse"),
          QStringLiteral("printer"),
          QStringLiteral("wifi"),
          QStringLiteral("antenna.radiowaves.left.and.right"),
          QStringLiteral("network"),
          QStringLiteral("link")}},
        {QStringLiteral("People & Accessibility"),
         {QStringLiteral("person"),
          QStringLiteral("person.2"),
          QStringLiteral("person.3"),
          QStringLiteral("figure.stand"),
          QStringLiteral("hand.raised"),
          QStringLiteral("hand.thumbsup"),
          QStringLiteral("hand.point.right"),
          QStringLiteral("hand.wave"),
          QStringLiteral("face.smiling"),
          QStringLiteral("eyes"),
          QStringLiteral("mouth"),
          QStringLiteral("brain.filled.head.profile"),
          QStringLiteral("figure.run"),
          QStringLiteral("figure.walk"),
          QStringLiteral("accessibility"),
          QStringLiteral("person.crop.circle")}},
    };
    return table;
}

// Flattens the table into a new list on each call, category by category. Repeats are not removed,
// so a symbol entered under two categories would appear twice, here and in search results alike.
QStringList allSymbols()
{
    QStringList out;
    for (const Category& category : iconCategories())
        out += category.symbols;
    return out;
}

// Finds symbols that contain the search text anywhere in their name, ignoring letter case: "Heart"
// gives "heart" and then "heart.circle". The text is matched as one piece, without trimming or
// splitting into words. As no name in the table holds a space, "arrow up" finds nothing, while
// "arrow.up" finds "arrow.up.doc" and "square.and.arrow.up".
QStringList filteredSymbols(const QString& searchText)
{
    // Every string contains the empty string, so without this return an empty search would list
    // the whole catalogue instead of nothing.
    if (searchText.isEmpty())
        return {};
    const QLocale locale;
    // The search text is lowered once, ahead of the loops, and by the same locale as the symbols
    // below, so that both sides of the comparison follow the same case rules.
    const QString needle = locale.toLower(searchText);
    QStringList out;
    for (const Category& category : iconCategories())
        for (const QString& symbol : category.symbols)
            if (locale.toLower(symbol).contains(needle))
                out.append(symbol);
    return out;
}

// Gives the "qrc:" URL of a symbol's image, or an empty string when the name has the wrong shape
// or no image exists. For "doc.text" it tries ":/Resources/icons/symbols/doc.text.svg" and then
// ":/Resources/icons/doc.text.svg"; if the first exists, the result is
// "qrc:/Resources/icons/symbols/doc.text.svg".
QString symbolSource(const QString& name)
{
    // Only a symbol name ("doc.on.doc") becomes a file name, so it can never
    // leave the icon folder.
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9]+(\\.[a-z0-9]+)*$"));
    // Dots may stand only between groups of lower-case letters and digits. "person.2" passes,
    // while "../doc", "Doc", "a..b" and the empty string are turned away before a path is built.
    if (!pattern.match(name).hasMatch())
        return {};
    // The order matters: when both folders hold a file of the same name, the one in "symbols"
    // wins.
    for (const QString& folder : {QStringLiteral(":/Resources/icons/symbols/"), QStringLiteral(":/Resources/icons/")}) {
        const QString path = folder + name + QStringLiteral(".svg");
        // QFile reads resources by paths that start with ":/", whereas a URL to the same resource
        // starts with "qrc:/". The path already brings its colon, so only "qrc" is put in front.
        if (QFile::exists(path))
            return QStringLiteral("qrc") + path;
    }
    // A well-formed name without an image ends here, with the same empty result as a malformed
    // one, so a caller can't tell the two apart.
    return {};
}

} // namespace IconCatalogue
