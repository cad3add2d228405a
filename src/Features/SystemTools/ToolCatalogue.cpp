/*
 * Holds the built-in tools' names, categories, descriptions and arguments as one table, and turns
 * a row into the JSON Schema of its arguments. The table is built on the first call of entries()
 * and does not change afterwards. inputSchema() takes one row and passes each argument through
 * propertySchema(), which picks a builder from ToolSchema by kind; objectSchema() then joins the
 * results. The rows carry no behaviour: executors are matched to them by tool name, so a name here
 * and the key an executor is added under must agree.
 */
#include "Features/SystemTools/ToolCatalogue.h"

#include "Features/SystemTools/ToolSchema.h"

namespace ToolCatalogue {

namespace {

using K = PropertyKind;
// Used for the third field of a Property, where a bare true or false would not show its meaning.
// The flag decides only whether inputSchema() lists the name under "required"; an optional
// argument still has its full schema under "properties".
constexpr bool req = true;
constexpr bool opt = false;

// The allowed values of "outputMode" in both create_command and edit_command, so a change here
// reaches both tools. The strings go unchanged and in this order into the schema's "enum", which
// makes their capitals and spaces part of what the model has to send. buildEntries() copies from
// this global, so entries() must not be called while the globals of other files are still being
// set up: this list may not exist yet.
const QStringList outputModes{QStringLiteral("Replace Selected Text"), QStringLiteral("Show in Chat"),
                              QStringLiteral("Run in Background")};

// Descriptions name Linux and its tools where a tool was first described for
// another desktop (the model should not suggest what can't work here).
QList<Entry> buildEntries()
{
    // Each row is name, category, description and arguments; each argument is name, kind, required
    // flag and description, with the allowed values last for an enumeration. Fields are matched by
    // position, so swapping category and description would still compile. Row order is the order
    // entries() hands out, and the tools of one category stand together. Defaults and limits such
    // as "(default 30, max 120)" are only words for the model: the schema gets no field for them,
    // so the executor has to apply the same numbers.
    return {
        {"calendar_today", "Calendar", "Get today's calendar events", {}},
        {"calendar_upcoming", "Calendar", "Get upcoming calendar events for the next N days",
         {{"days", K::integer, req, "Number of days to look ahead (default 3)"}}},
        {"calendar_next", "Calendar", "Get the next upcoming calendar event", {}},
        {"calendar_create", "Calendar", "Create a new calendar event",
         {{"title", K::string, req, "Event title"},
          {"date", K::string, req, "Date in YYYY-MM-DD format"},
          {"time", K::string, req, "Start time in HH:MM format (24h)"},
          {"duration", K::integer, opt, "Duration in minutes (default 60)"}}},
        {"reminders_list", "Reminders", "List reminders from the default list",
         {{"count", K::integer, req, "Number of reminders to return (default 10)"}}},
        {"reminders_create", "Reminders", "Create a new reminder",
         {{"title", K::string, req, "Reminder title"},
          {"notes", K::string, opt, "Optional notes"},
          {"list", K::string, opt, "Reminder list name (uses default if omitted)"}}},
        {"reminders_complete", "Reminders", "Mark a reminder as completed by name",
         {{"name", K::string, req, "Name of the reminder to complete"}}},
        {"notes_list", "Notes", "List recent notes",
         {{"count", K::integer, req, "Number of notes to list (default 10)"}}},
        {"notes_search", "Notes", "Search notes by keyword", {{"keyword", K::string, req, "Search keyword"}}},
        {"notes_create", "Notes", "Create a new note",
         {{"title", K::string, req, "Note title"}, {"body", K::string, req, "Note body text"}}},
        {"notes_read", "Notes", "Read the content of a note by title",
         {{"title", K::string, req, "Title of the note to read"}}},
        {"notes_append", "Notes", "Append text to an existing note",
         {{"title", K::string, req, "Title of the note to append to"}, {"text", K::string, req, "Text to append"}}},
        {"finder_search", "Finder", "Search for files by name using file search",
         {{"query", K::string, req, "Search query (file name or keyword)"}}},
        {"finder_downloads", "Finder", "List recent files in the Downloads folder", {}},
        {"finder_desktop", "Finder", "List files on the Desktop", {}},
        {"finder_reveal", "Finder", "Reveal a file in the file manager",
         {{"path", K::string, req, "Full file path to reveal"}}},
        {"finder_trash", "Finder", "Move a file to the Trash", {{"path", K::string, req, "Full file path to trash"}}},
        {"shortcut_run", "Shortcuts", "Run a Shortcuts automation by name",
         {{"name", K::string, req, "Name of the shortcut to run"}}},
        {"shortcut_list", "Shortcuts", "List available Shortcuts automations", {}},
        {"notify", "System", "Show a desktop notification",
         {{"title", K::string, req, "Notification title"}, {"message", K::string, opt, "Notification message"}}},
        {"say", "System", "Speak text aloud using text-to-speech", {{"text", K::string, req, "Text to speak"}}},
        {"wait", "System", "Wait for a specified number of seconds",
         {{"seconds", K::number, req, "Number of seconds to wait"}}},
        {"clipboard_get", "System", "Get the current clipboard contents", {}},
        {"clipboard_set", "System", "Set the clipboard contents",
         {{"text", K::string, req, "Text to copy to clipboard"}}},
        {"shell", "System",
         "Run a shell command and return its output. Use for file operations, system info, dev tasks, etc.",
         {{"command", K::string, req, "The shell command to execute (e.g. 'ls -la', 'pwd', 'cat file.txt')"}}},
        {"file_read", "Files", "Read file contents with line numbers. Supports offset and limit for large files.",
         {{"path", K::string, req, "Absolute path to the file to read"},
          {"offset", K::integer, opt, "1-based line number to start reading from (optional)"},
          {"limit", K::integer, opt, "Number of lines to read (optional)"}}},
        {"file_edit", "Files",
         "Find and replace an exact string in a file. Fails if the string is not found or appears more than once.",
         {{"path", K::string, req, "Absolute path to the file to edit"},
          {"old_string", K::string, req, "The exact string to find and replace"},
          {"new_string", K::string, req, "The replacement string"}}},
        {"file_write", "Files", "Write content to a file, creating intermediate directories if needed.",
         {{"path", K::string, req, "Absolute path to the file to write"},
          {"content", K::string, req, "Content to write to the file"}}},
        {"file_list", "Files", "List directory contents, optionally filtered by glob pattern.",
         {{"path", K::string, req, "Absolute path to the directory to list"},
          {"pattern", K::string, opt, "Glob pattern to filter files (e.g. '*.py')"},
          {"recursive", K::boolean, opt, "Whether to list subdirectories recursively (default false)"}}},
        {"file_search", "Files", "Search file contents by regex pattern. Returns matching lines as file:line:content.",
         {{"pattern", K::string, req, "Regex pattern to search for"},
          {"path", K::string, req, "Absolute path to the directory or file to search in"},
          {"include", K::string, opt, "Glob filter for file names (e.g. '*.py')"}}},
        {"document_create_pdf", "Documents",
         "Create a PDF document from HTML content. Send HTML markup in the content field, not Markdown or plain "
         "text. Use inline CSS for layout and styling.",
         {{"path", K::string, req, "Absolute path for the PDF file to create"},
          {"content", K::string, req, "HTML markup to render. Send HTML here, not Markdown or plain text."},
          {"title", K::string, opt, "Optional document title shown at the top of the PDF"},
          {"open_after", K::boolean, opt, "Open the created PDF after saving (default false)"}}},
        {"document_create_docx", "Documents",
         "Create a DOCX document from HTML content. Send HTML markup in the content field, not Markdown or plain "
         "text. Use inline CSS for layout and styling.",
         {{"path", K::string, req, "Absolute path for the DOCX file to create"},
          {"content", K::string, req, "HTML markup to render. Send HTML here, not Markdown or plain text."},
          {"title", K::string, opt, "Optional document title shown at the top of the document"},
          {"open_after", K::boolean, opt, "Open the created DOCX after saving (default false)"}}},
        {"http_request", "Network",
         "Send an HTTP request. Use HTTPS for remote services. Returns status, headers, and a parsed or truncated "
         "response body.",
         {{"url", K::string, req, "Target URL to request"},
          {"method", K::string, opt, "HTTP method: GET, POST, PUT, PATCH, DELETE, HEAD, or OPTIONS"},
          {"headers", K::stringMap, opt, "Optional HTTP headers as key-value pairs"},
          {"body", K::string, opt, "Optional request body as a UTF-8 string"},
          {"timeout_seconds", K::number, opt, "Request timeout in seconds (default 30, max 120)"},
          {"max_response_characters", K::integer, opt,
           "Maximum response characters to return before truncating (default 12000, max 50000)"}}},
        {"create_command", "Commands",
         "Create a reusable Kelm command. Use this when the user wants to save the current workflow as a slash "
         "command or reusable prompt. Write a self-contained prompt that will make sense in future runs, not a "
         "conversational note. If the command should use tools, pass the exact tool names in enabledToolNames and "
         "keep that list as small as possible. Include MCP tool names when the command depends on MCP servers; the "
         "app will infer and enable the matching servers and tool toggles so the command can be shared later with "
         "the right MCP links.",
         {{"reason", K::string, req, "Brief reason for creating the reusable command."},
          {"name", K::string, req, "Human-friendly command name. This becomes the slash command label."},
          {"prompt", K::string, req,
           "Reusable command instructions. Make this self-contained and explicit about the goal, when to use "
           "tools, what each tool is for, and what final output to return."},
          {"outputMode", K::enumeration, opt, "How the command should deliver results.", outputModes},
          {"icon", K::string, opt, "Optional SF Symbol name for the command."},
          {"providerName", K::string, opt,
           "Optional provider display name to pin this command to a saved model provider."},
          {"temperature", K::number, opt, "Optional temperature override for this command."},
          {"maxOutputTokens", K::integer, opt, "Optional max output tokens override."},
          {"topP", K::number, opt, "Optional top-p override."},
          {"topK", K::integer, opt, "Optional top-k override."},
          {"frequencyPenalty", K::number, opt, "Optional frequency penalty override."},
          {"presencePenalty", K::number, opt, "Optional presence penalty override."},
          {"toolsEnabled", K::boolean, opt,
           "Whether this command can use tools. If omitted and enabledToolNames is provided, this defaults to true."},
          {"enabledToolNames", K::stringList, opt,
           "Exact tool names this command may use. Include system tools and MCP tools from the available tool "
           "list. Prefer the smallest set needed. Leave this empty only if the command should use all globally "
           "enabled tools."}}},
        {"edit_command", "Commands",
         "Edit an existing reusable Kelm command. Use this when the user wants to update a saved slash command "
         "instead of creating a new one. Identify the command by commandID, name, or slashCommand, then change only "
         "the fields the user asked for. If enabledToolNames is provided, use the exact tool names needed and keep "
         "that list as small as possible.",
         {{"reason", K::string, req, "Brief reason for editing the existing command."},
          {"commandID", K::string, opt, "Optional command UUID to edit."},
          {"name", K::string, opt, "Optional existing command name to edit."},
          {"slashCommand", K::string, opt, "Optional existing slash command to edit, for example /fix-grammar."},
          {"newName", K::string, opt, "Optional new human-friendly command name."},
          {"prompt", K::string, opt,
           "Optional replacement prompt. Make this self-contained and explicit about the goal, when to use tools, "
           "what each tool is for, and what final output to return."},
          {"outputMode", K::enumeration, opt, "Optional new output mode.", outputModes},
          {"icon", K::string, opt,
           "Optional replacement SF Symbol name. Pass an empty string only if you want to clear the icon."},
          {"clearIcon", K::boolean, opt, "Set to true to remove the command icon."},
          {"providerName", K::string, opt,
           "Optional replacement provider display name. Pass an empty string only if you want to clear the pinned "
           "provider."},
          {"clearProvider", K::boolean, opt, "Set to true to clear the pinned provider."},
          {"temperature", K::number, opt, "Optional temperature override."},
          {"maxOutputTokens", K::integer, opt, "Optional max output tokens override."},
          {"topP", K::number, opt, "Optional top-p override."},
          {"topK", K::integer, opt, "Optional top-k override."},
          {"frequencyPenalty", K::number, opt, "Optional frequency penalty override."},
          {"presencePenalty", K::number, opt, "Optional presence penalty override."},
          {"resetModelOverrides", K::boolean, opt,
           "Set to true to clear provider and all per-command generation overrides before applying any new ones."},
          {"toolsEnabled", K::boolean, opt,
           "Optional replacement for whether this command can use tools. If omitted and enabledToolNames is "
           "provided, this defaults to true."},
          {"enabledToolNames", K::stringList, opt,
           "Optional replacement list of exact tool names this command may use. Provide an empty array to clear the "
           "command-specific list and use all globally enabled tools."}}},
    };
}

// Maps a kind to the JSON Schema word for its type. The match is not one to one: an enumeration is
// a string as far as its type goes, and its values are added by enumPropertySchema().
// propertySchema() comes here only for the four plain kinds, since it gives maps, lists and
// enumerations their own builders.
QString typeName(PropertyKind kind)
{
    // Without a `default`, a compiler with switch warnings on can point out a kind that was added
    // to PropertyKind but has no case here.
    switch (kind) {
    case PropertyKind::string:
    case PropertyKind::enumeration:
        return QStringLiteral("string");
    // Asks for whole numbers, as for "days" of calendar_upcoming, while "number" below also admits
    // fractions, so "seconds" of the wait tool may be 0.5.
    case PropertyKind::integer:
        return QStringLiteral("integer");
    case PropertyKind::number:
        return QStringLiteral("number");
    case PropertyKind::boolean:
        return QStringLiteral("boolean");
    case PropertyKind::stringMap:
        return QStringLiteral("object");
    case PropertyKind::stringList:
        return QStringLiteral("array");
    }
    // Reached only when `kind` holds a value without a case above. The type is then empty, which
    // JSON Schema does not know, so a new plain kind needs its case before a row uses it.
    return QString();
}

// Gives the schema of one argument without its name and its required flag, which JSON Schema keeps
// in the enclosing object and inputSchema() therefore handles. For "days" of calendar_upcoming the
// result is {"type": "integer", "description": "Number of days to look ahead (default 3)"}.
QJsonObject propertySchema(const Property& property)
{
    const QString description = QString::fromUtf8(property.description);
    // Three kinds need more than a type and a description: a map states the type of its values, a
    // list that of its items, and an enumeration the words it allows.
    switch (property.kind) {
    case PropertyKind::stringMap:
        return SystemTools::stringMapPropertySchema(description);
    case PropertyKind::stringList:
        return SystemTools::stringArrayPropertySchema(description);
    // The only kind for which `allowedValues` is read. A row of this kind with an empty list would
    // get an empty "enum", which no value can satisfy.
    case PropertyKind::enumeration:
        return SystemTools::enumPropertySchema(property.allowedValues, description);
    // Takes string, integer, number and boolean. A kind added later would land here too, without a
    // compiler warning, so one that needs extra keys must get its own case above.
    default:
        return SystemTools::propertySchema(typeName(property.kind), description);
    }
}

} // namespace

// The reference stays valid until static objects are destroyed at program exit, so callers may
// keep it, or pointers to single entries, instead of copying the table.
const QList<Entry>& entries()
{
    // A function-local static is built on the first call, and once only even if several threads
    // arrive together. Being const, the list can't be resized later, which is what keeps
    // references to its entries valid.
    static const QList<Entry> all = buildEntries();
    return all;
}

// Builds a new object at each call and caches nothing. For file_read, "properties" holds path,
// offset and limit, while "required" holds only path.
QJsonObject inputSchema(const Entry& entry)
{
    // A tool without arguments, such as clipboard_get, still gets a schema with one required
    // "reason". That is added only for an empty list: a tool with arguments that also wants a
    // reason must have it in its own row, as create_command does.
    if (entry.properties.isEmpty())
        return SystemTools::emptySchema();
    SystemTools::PropertySchemas properties;
    QStringList required;
    // Fills both lists in one pass, so a name in `required` also has its schema in `properties`.
    // For calendar_create this gives four properties, and title, date and time as required, in the
    // order of the row.
    for (const Property& property : entry.properties) {
        properties.append({QString::fromUtf8(property.name), propertySchema(property)});
        if (property.required)
            required.append(QString::fromUtf8(property.name));
    }
    // The finished object admits no other arguments, so one that an executor starts to read has to
    // be added to its row as well. Names within a row must differ, since a repeated one would
    // replace the earlier schema.
    return SystemTools::objectSchema(properties, required);
}

} // namespace ToolCatalogue
