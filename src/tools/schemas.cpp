// The input schema of every tool: argument names, types, which are required, limits, defaults and
// samples, with descriptions written for an AI client. The long descriptions keep the markers that
// the compact form cuts at ("Use this tool when you need to:", "IMPORTANT:", "Keywords:", ...).
// Longer than most files on purpose: the catalogue is one list, read and reviewed from top to bottom.
#include <initializer_list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "tools/schemas.hpp"

namespace harborvault::tools {

namespace {

using Samples = std::optional<std::vector<json::Value>>;

// Returning the vector converts it to an engaged optional, so an empty argument list would give an
// empty set of samples, which is not the same as the std::nullopt a row passes when it sets none.
// Each view is copied into a JSON string of its own, so the catalogue keeps no view into the
// argument list.
Samples texts(std::initializer_list<std::string_view> values) {
  std::vector<json::Value> out;
  for (std::string_view v : values) out.emplace_back(boost::json::string(v));
  return out;
}

// The values go in as std::int64_t and stay whole signed numbers: integers({1, 100, -20}) gives
// three samples, the last one negative, with no detour through double. Bounds are kept apart in a
// type of their own, so a sample outside a property's range is not noticed here; whoever changes a
// range has to look at its samples too.
Samples integers(std::initializer_list<std::int64_t> values) {
  std::vector<json::Value> out;
  for (std::int64_t v : values) out.emplace_back(v);
  return out;
}

// Separate from integers because a bool handed to that function would widen to 0 or 1, and the
// sample of a boolean argument would then have the wrong JSON type.
Samples booleans(std::initializer_list<bool> values) {
  std::vector<json::Value> out;
  for (bool v : values) out.emplace_back(v);
  return out;
}

// Samples of a list property: each sample is itself a list of texts.
Samples textLists(std::initializer_list<std::initializer_list<std::string_view>> values) {
  // One outer element is one complete value of the argument: {{"run", "build"}, {"-m", "pytest",
  // "tests"}} gives two samples, a list of two texts and a list of three. A row with a single
  // sample still needs both levels of braces, as {{"rm", "sudo", "chmod"}} does.
  std::vector<json::Value> out;
  for (const auto& list : values) {
    // Declared inside the loop, so that a sample starts from an empty array and takes over nothing
    // from the one before it, which has been moved away.
    boost::json::array arr;
    for (std::string_view v : list) arr.emplace_back(boost::json::string(v));
    out.emplace_back(std::move(arr));
  }
  return out;
}

// The braces nest three deep: the samples, the members of one sample, and the name and value of
// one member. {{{"Content-Type", "application/json"}, {"Accept", "application/json"}}} is
// therefore one sample with two members. Values can only be texts, which suits the headers of
// download_file; a sample with other kinds of value has to be put together by hand.
Samples objects(std::initializer_list<std::initializer_list<std::pair<std::string_view, std::string_view>>> values) {
  std::vector<json::Value> out;
  for (const auto& members : values) {
    boost::json::object obj;
    // Indexing inserts a missing member and overwrites one that is there, so a name given twice
    // within a sample keeps its last value instead of appearing twice.
    for (const auto& [k, v] : members) obj[k] = boost::json::string(v);
    out.emplace_back(std::move(obj));
  }
  return out;
}

// Sets no MinLength, unlike pathProperty, because the empty text is a meaningful value for several
// arguments built with it: empty content for a file, an empty new_text that deletes old_text, or
// an empty timezone that stands for the local one. Examples may be std::nullopt.
Property text(std::string description, Samples examples) {
  return Property{.Type = "string", .Description = std::move(description), .Examples = std::move(examples)};
}

// Describes the list and its items separately, and both texts reach the client. It takes no
// bounds, so neither the number of items nor the length of one is limited by a property built
// here; a limit such as the 100 paths of read_multiple_files is told to the client in words. Items
// are texts; a list of objects, like the edits of edit_file, is built without this helper.
Property textList(std::string description, std::string itemDescription, Samples examples) {
  return Property{.Type = "array",
                  .Description = std::move(description),
                  .ItemsOf = Items{.Type = "string", .Description = std::move(itemDescription)},
                  .Examples = std::move(examples)};
}

// The allowed range of a number, both ends included. An end left as std::nullopt is open: {} sets
// no limit, {0, std::nullopt} only a lower one, {1, 300} both. The 0 is a real limit there and not
// a missing one, so -1 lies outside {0, std::nullopt}.
struct Bounds {
  std::optional<double> minimum;
  std::optional<double> maximum;
};

// A def of nullptr becomes a JSON null instead of a number. Rows pass it where leaving the
// argument out means something no number stands for, as with offset in read_file, and where the
// argument is required, as with level in set_permission_level. A def of 0 is a real default and
// must not be used for "none". Nothing here compares def or the examples with bounds, so the three
// have to be kept in step by hand.
Property integer(std::string description, Bounds bounds, json::Value def, Samples examples) {
  return Property{.Type = "integer",
                  .Description = std::move(description),
                  .Default = std::move(def),
                  .Minimum = bounds.minimum,
                  .Maximum = bounds.maximum,
                  .Examples = std::move(examples)};
}

// The required names come before the properties, and nothing checks one against the other: a name
// misspelt in required would demand an argument that the properties do not describe. Properties
// live in a std::map and are therefore ordered by name, so create_file, written as path then
// content, is stored as content then path, while required keeps the written order. Of two
// properties with the same name in one list, one is dropped without a message.
JSONSchema object(std::string description, std::vector<std::string> required, std::map<std::string, Property> props) {
  return JSONSchema{.Type = "object",
                    .Properties = std::move(props),
                    .Required = std::move(required),
                    .Description = std::move(description)};
}

// A text naming a path, URL, pattern, command, working directory or task id, with its samples.
Property pathProperty(std::string description, std::initializer_list<std::string_view> samples) {
  // MinLength 1 lets the schema rule out the empty text, which names no path, command, pattern or
  // task. The current directory therefore has to be given as '.', not as "". The samples are
  // always set, since texts returns an engaged optional.
  return Property{.Type = "string", .Description = std::move(description), .MinLength = 1, .Examples = texts(samples)};
}

// Keeps two containers because the hash map has no useful order: names remembers the order in
// which tools were added, and schemas finds one by name. Both are filled through add, which keeps
// them in step, and neither changes after build has returned.
struct Catalogue {
  std::vector<std::string> names;
  std::unordered_map<std::string, JSONSchema> schemas;

  // A tool may be added only once. A second call with the same name would list the name twice in
  // names, while schemas kept the first schema and ignored the new one.
  void add(std::string tool, JSONSchema schema) {
    // Copies the name, and has to come before the next line, which moves the string away; in the
    // other order names could receive an empty text.
    names.push_back(tool);
    // emplace leaves an existing entry as it is instead of replacing it, so a later add cannot be
    // used to override an earlier schema.
    schemas.emplace(std::move(tool), std::move(schema));
  }
};

// Fills the catalogue from top to bottom. The order of the add calls is the order ToolSchemaNames
// reports, so moving a block changes that list even though lookups by name stay the same.
// Descriptions mention other tools by name, such as 'create_file' within write_file; renaming a
// tool means searching these texts as well as its own add call.
Catalogue build() {
  Catalogue c;

  // ---- file and directory tools ----

  c.add("create_file",
        object("CREATE A NEW FILE with specified content. Use this tool when you need to: 1) Create a new file from "
               "scratch, 2) Write initial content to a new file, 3) Overwrite an existing file completely. Parent "
               "directories will be created automatically if they don't exist. IMPORTANT: This is the primary tool "
               "for creating new files or completely replacing a file's content. Keywords: create, new file, write "
               "file, save file, make file, generate file.",
               {"path", "content"},
               {{"path", pathProperty("The file path to create. Can be absolute or relative to the current working "
                                      "directory. Supports nested paths - parent directories will be created "
                                      "automatically. Examples: 'notes.txt', 'src/main.py', 'config/settings.json'",
                                      {"notes.txt", "src/main.py", "config/settings.json", "docs/README.md",
                                       "scripts/build.sh"})},
                {"content", text("The content to write to the file. Can be any text content including source code, "
                                 "configuration files, JSON/YAML data, plain text, or documentation. The content will "
                                 "completely replace any existing file content.",
                                 texts({"Hello, World!", "def main():\n    print(\"Hello\")\n",
                                        "{\"name\": \"example\", \"version\": \"1.0.0\"}",
                                        "# Project\n\nA short description.\n"}))}}));

  // The one argument is enough because parents are part of the tool's described behaviour: for
  // 'src/components/ui' the client sends a single call and not three. There is no switch for it
  // here, unlike recursive in delete_directory.
  c.add("create_directory",
        object("CREATE NEW DIRECTORIES and folder structures. Automatically creates all parent directories if they "
               "don't exist (like 'mkdir -p'). Use this tool when you need to: 1) Create a new folder, 2) Set up a "
               "project directory structure, 3) Create nested directories in one step, 4) Prepare an output "
               "directory before writing files, 5) Organize files into new folders. The entire path is created in "
               "one call. Keywords: create directory, mkdir, make folder, new folder, create dir, make directory.",
               {"path"},
               {{"path", pathProperty("The directory path to create. Can be absolute or relative. Supports nested "
                                      "paths - all parent directories will be created automatically. Examples: "
                                      "'src', 'src/components/ui', 'build/output'",
                                      {"src", "src/components/ui", "build/output", "docs/images", "tests/unit"})}}));

  // offset has no bounds because negative values are meaningful: -20 asks for the last 20 lines.
  // limit starts at 0, which reads to the end. Both have a null default, since sending either one
  // changes the form of the answer: start_line, end_line and total_lines are added. A number as
  // default would turn a plain {"path": "README.md"} into a partial read wherever defaults are
  // filled in.
  c.add("read_file",
        object("READ AND RETRIEVE the complete content of a file. Use this tool when you need to: 1) View the "
               "contents of a file, 2) Inspect source code or configuration, 3) Check a file before modifying it, "
               "4) Read data files such as JSON, YAML or CSV, 5) Understand existing code. This is the primary tool "
               "for reading files. Keywords: read, view, show, display, get content, inspect file, check file, open "
               "file.",
               {"path"},
               {{"path", pathProperty("The file path to read. Can be absolute or relative to the current working "
                                      "directory. The file must exist. Examples: 'README.md', 'src/main.py', "
                                      "'config.json', 'data/input.csv'",
                                      {"README.md", "src/main.py", "config.json", "data/input.csv", "package.json",
                                       "docs/guide.md"})},
                {"offset", integer("Optional. The first line to read, counting from 1; a negative number counts "
                                   "from the end (-20 reads the last 20 lines). With offset or limit the answer also "
                                   "gives start_line, end_line and total_lines, and a large file is read in part "
                                   "without being loaded whole. Leave both out to read the whole file.",
                                   {}, nullptr, integers({1, 100, -20}))},
                {"limit", integer("Optional. The most lines to read from offset; 0 reads to the end of the file.",
                                  {0, std::nullopt}, nullptr, integers({50, 200, 0}))}}));

  // Takes the same two arguments as create_file, so the description alone tells a client which of
  // the two to choose. Nothing in the schema can express that the file should exist. content may
  // be empty, which asks for the file to be emptied.
  c.add("write_file",
        object("WRITE OR UPDATE content to an existing file, completely replacing its current content. Use this "
               "tool when you need to: 1) Update an existing file, 2) Save modified content back to a file, "
               "3) Replace the whole content of a file. WORKFLOW: read the file with 'read_file', modify the "
               "content, then save it with 'write_file'; for new files use 'create_file'. Keywords: write, update, "
               "modify, save, edit file, change file, replace content.",
               {"path", "content"},
               {{"path", pathProperty("The file path to write to. The file should already exist (use 'create_file' "
                                      "for new files). Can be absolute or relative path. Examples: 'README.md', "
                                      "'src/app.js', 'config.yaml'",
                                      {"README.md", "src/app.js", "config.yaml", "notes/todo.txt", "main.go"})},
                {"content",
                 text("The new content to write to the file. This will completely replace the existing content. "
                      "Make sure to include all content you want to keep, as the old content will be lost.",
                      texts({"Updated text", "console.log(\"updated\");\n", "{\"enabled\": true}"}))}}));

  // The bracketed opening marks this as the tool to prefer over delete_file and delete_directory,
  // whose descriptions send an unsure client back here by the name 'delete'. There is no recursive
  // argument, so the client cannot limit the call to empty directories; delete_directory offers
  // that choice.
  c.add("delete",
        object("[RECOMMENDED - PRIMARY DELETION TOOL] DELETE any file or directory automatically. This is the MAIN "
               "deletion tool - use it for ALL deletion operations. It detects whether the path is a file or a "
               "directory and handles it accordingly; directories are deleted recursively with all their contents. "
               "Use this tool when you need to: 1) Delete a file, 2) Remove a directory and everything in it, "
               "3) Clean up temporary files, 4) Remove build output, 5) Delete anything without checking its type "
               "first. Keywords: delete, remove, erase, clean, rm, unlink, destroy, eliminate.",
               {"path"},
               {{"path", pathProperty("The path of the file or directory to delete. Can be a single file, empty "
                                      "directory, or directory with contents. The tool automatically detects the "
                                      "type and deletes accordingly. Examples: 'old.txt', 'temp', 'build/output', "
                                      "'logs/app.log'",
                                      {"old.txt", "temp", "build/output", "logs/app.log", "cache/*.tmp", "dist"})}}));

  // The type restriction stands in the description because a schema sees just the text of the
  // path: 'temp' passes here whether it is a file or a directory, and telling them apart is left
  // to the operation.
  c.add("delete_file",
        object("Delete a specific file. Only works on files, not directories. Use 'delete' tool if you're unsure "
               "whether the path is a file or directory.",
               {"path"},
               {{"path", pathProperty("The path of the file to delete. Must be a file, not a directory.",
                                      {"old.txt", "logs/app.log", "build/output.bin"})}}));

  // The default of recursive is held in two places that must agree. NewRequest in handlers.hpp
  // sets Recursive to true for loosely read arguments, where no schema fills in defaults, and this
  // property tells the client the same. With {"path": "temp"} the loose reading starts from
  // Recursive = true and finds nothing to change it; an explicit false overrides it. Changing the
  // default here alone would leave loosely read calls deleting recursively.
  c.add("delete_directory",
        object("Delete a directory and optionally all its contents. Only works on directories, not files. Use "
               "'delete' tool if you're unsure whether the path is a file or directory.",
               {"path"},
               {{"path", pathProperty("The path of the directory to delete. Must be a directory, not a file.",
                                      {"temp", "build/output", "old_project"})},
                {"recursive", Property{.Type = "boolean",
                                       .Description = "Whether to recursively delete all subdirectories and files. "
                                                      "Default is true. Set to false to only delete empty "
                                                      "directories.",
                                       .Default = true}}}));

  // The destination is the target itself and not the folder to put it in, which is why its
  // description spells out the file and the directory case. The samples of the two arguments match
  // by position: 'src' goes with 'src_backup', 'templates/basic' with 'projects/new-app', 'assets'
  // with 'public/assets'. The schema does not link them, so a sample added to one list needs its
  // partner at the same place in the other.
  c.add("copy",
        object("[RECOMMENDED - PRIMARY COPY TOOL] COPY files or directories to a new location. This is the MAIN copy "
               "tool - use it for ALL copy operations. It detects whether the source is a file or a directory and "
               "handles it accordingly; directories are copied recursively with all their contents. Use this tool "
               "when you need to: 1) Copy a single file, 2) Copy a whole directory tree, 3) Make a backup before "
               "changing files, 4) Duplicate a project template, 5) Copy anything without checking its type first. "
               "Keywords: copy, duplicate, clone, backup, cp, replicate.",
               {"source", "destination"},
               {{"source", pathProperty("The source path of the file or directory to copy. Can be a single file or "
                                        "entire directory tree. Examples: 'config.json', 'src', 'templates/basic'",
                                        {"config.json", "src", "templates/basic", "docs/guide.md", "assets"})},
                {"destination",
                 pathProperty(
                     "The destination path where the file or directory will be copied to. If source is a "
                     "file, destination should be the target file path. If source is a directory, "
                     "destination should be the target directory path. Examples: 'config.backup.json', "
                     "'src_backup', 'projects/new-app'",
                     {"config.backup.json", "src_backup", "projects/new-app", "backup/guide.md", "public/assets"})}}));

  // The three destinations show a new name beside the source, a new folder with the old name, and
  // a new name within the source's own folder. In all of them the full file name is given:
  // 'src/main.go' goes to 'backup/main.go', not to 'backup'.
  c.add("copy_file",
        object("Copy a specific file to a new location. Only works on files, not directories. Use 'copy' tool if "
               "you're unsure whether the path is a file or directory.",
               {"source", "destination"},
               {{"source", pathProperty("The source file path to copy. Must be a file, not a directory.",
                                        {"config.json", "src/main.go", "docs/readme.md"})},
                {"destination", pathProperty("The destination file path where the file will be copied to.",
                                             {"config.backup.json", "backup/main.go", "docs/readme.old.md"})}}));

  // Has no recursive argument: the description promises the directory with its contents, so a
  // client cannot ask for the bare directory. For an empty one it has create_directory.
  c.add("copy_directory",
        object("Copy a directory and all its contents to a new location. Only works on directories, not files. Use "
               "'copy' tool if you're unsure whether the path is a file or directory.",
               {"source", "destination"},
               {{"source", pathProperty("The source directory path to copy. Must be a directory, not a file.",
                                        {"src", "templates/basic", "assets"})},
                {"destination", pathProperty("The destination directory path where the directory will be copied to.",
                                             {"src_backup", "projects/new-app", "public/assets"})}}));

  // Renaming and moving share one tool because both are expressed by the destination path.
  // 'old_name' to 'new_name' stays in its directory and is a rename, 'lib' to 'vendor/lib' changes
  // the parent and is a move, and 'src/utils.js' to 'src/helpers/utils.js' keeps the file name.
  // The sample lists are paired by position here as well.
  c.add(
      "move",
      object("[RECOMMENDED - PRIMARY MOVE/RENAME TOOL] MOVE or RENAME files and directories. This is the MAIN "
             "move/rename tool - use it for ALL move and rename operations. It detects whether the source is a "
             "file or a directory and handles it accordingly. Use this tool when you need to: 1) Rename a file, "
             "2) Rename a directory, 3) Move a file to another folder, 4) Move a directory to another location, "
             "5) Reorganize a project structure. Keywords: move, rename, mv, relocate, transfer, reorg, "
             "reorganize.",
             {"source", "destination"},
             {{"source", pathProperty("The source path of the file or directory to move or rename. Can be a file "
                                      "or directory. Examples: 'draft.txt', 'old_name', 'src/utils.js'",
                                      {"draft.txt", "old_name", "src/utils.js", "temp/report.pdf", "lib"})},
              {"destination",
               pathProperty("The destination path where the file or directory will be moved to. This can be a new "
                            "name in the same directory (rename) or a different location (move). Examples: "
                            "'final.txt', 'new_name', 'src/helpers/utils.js'",
                            {"final.txt", "new_name", "src/helpers/utils.js", "reports/report.pdf", "vendor/lib"})}}));

  // The first pair of samples, 'draft.txt' and 'final.txt', is a rename and the other two are
  // moves, so that the client sees both uses even in the short form of the description.
  c.add("move_file",
        object("Move or rename a specific file. Only works on files, not directories. Use 'move' tool if you're "
               "unsure whether the path is a file or directory.",
               {"source", "destination"},
               {{"source", pathProperty("The source file path to move. Must be a file, not a directory.",
                                        {"draft.txt", "src/utils.js", "temp/report.pdf"})},
                {"destination", pathProperty("The destination file path where the file will be moved to.",
                                             {"final.txt", "src/helpers/utils.js", "reports/report.pdf"})}}));

  // The samples cover the same two uses for directories: 'old_name' to 'new_name' renames, while
  // 'lib' to 'vendor/lib' places the directory under another parent and names the new directory in
  // full.
  c.add("move_directory",
        object("Move or rename a directory. Only works on directories, not files. Use 'move' tool if you're unsure "
               "whether the path is a file or directory.",
               {"source", "destination"},
               {{"source", pathProperty("The source directory path to move. Must be a directory, not a file.",
                                        {"old_name", "lib", "temp/build"})},
                {"destination", pathProperty("The destination directory path where the directory will be moved to.",
                                             {"new_name", "vendor/lib", "archive/build"})}}));

  // path is required even for the current directory, so a client has to send '.', the first
  // sample; {} lacks a required argument and "" is shorter than the minimum length. It shows one
  // level, with size and time for each entry; for several levels in one call there is
  // directory_tree.
  c.add("list_directory",
        object("LIST AND EXPLORE directory contents. Shows every file and subdirectory with its name, type (file or "
               "directory), size and modification time. Use this tool when you need to: 1) See what files are in a "
               "directory, 2) Explore a project structure, 3) Find a file whose exact name you do not know, 4) Check "
               "file sizes and modification times, 5) Verify that files were created. This is the primary tool for "
               "directory exploration. Keywords: list, ls, dir, show files, directory contents, browse, explore "
               "folder, view directory.",
               {"path"},
               {{"path", pathProperty("The directory path to list. Use '.' for current directory, '..' for parent "
                                      "directory, or specify any directory path. Examples: '.', 'src', "
                                      "'src/components', '/home/user/project'",
                                      {".", "..", "/home/user/project", "src", "src/components", "docs"})}}));

  // Shares the argument names path and pattern with search_content, but the pattern has another
  // language: here it is a glob matched against files, there a regular expression matched against
  // their text. '*.go' is a fitting glob, yet as an RE2 expression it is an error, since the star
  // has nothing to repeat. The wildcard list in the description is what keeps a client from mixing
  // them up.
  c.add("search_files",
        object("SEARCH AND FIND files matching patterns within directories. Searches recursively through all "
               "subdirectories using glob patterns. Use this tool when you need to: 1) Find files by extension such "
               "as .go or .py, 2) Locate a file by its name, 3) Find all configuration files, 4) Find test files, "
               "5) Collect files for a batch operation. Supports wildcards: * (any characters), ? (single "
               "character), ** (any directories). Keywords: search, find, locate, grep files, filter, pattern "
               "match, glob.",
               {"path", "pattern"},
               {{"path", pathProperty("The directory path to start searching from. The search will recursively "
                                      "include all subdirectories. Use '.' for current directory, or specify any "
                                      "directory path. Examples: '.', 'src', 'tests/unit'",
                                      {".", "/home/user/project", "src", "tests/unit", "docs"})},
                {"pattern",
                 pathProperty("The search pattern using glob syntax. Wildcards: * matches any characters, ? matches "
                              "single character, ** matches any directories. Examples: '*.go' (all Go files), "
                              "'test_*' (files starting with test_), 'README.*' (README with any extension), "
                              "'**/*.js' (JavaScript files in any subdirectory)",
                              {"*.go", "*.py", "*.txt", "test_*", "README.*", "**/*.js", "src/**/*.ts"})}}));

  // The double braces around the paths make one sample of three paths; {{"temp.txt"},
  // {"build/output"}} would show two calls with one path each. paths must be present but may be
  // empty as far as the schema goes, because textList sets no minimum. Results are reported per
  // path, so a client has to look at the items and not just at the call as a whole.
  c.add("batch_delete",
        object("Delete multiple files or directories in a single operation. Each path is processed independently, "
               "and the tool will report success/failure for each item.",
               {"paths"},
               {{"paths", textList("List of file or directory paths to delete. Each path will be processed "
                                   "independently.",
                                   "A file or directory path to delete",
                                   textLists({{"temp.txt", "build/output", "logs/old.log"}}))}}));

  c.add("file_stat",
        object("Get detailed information about a file or directory, including size, permissions, modification time, "
               "and type (file/directory/symlink).",
               {"path"},
               {{"path", pathProperty("The path of the file or directory to get information about.",
                                      {"README.md", "src", "config/settings.json"})}}));

  // A path that does not exist is a normal question here and is answered with false, whereas
  // file_stat is for a path whose details are wanted. The last sample, 'build/output.bin', is the
  // typical case of a file that may not have been produced yet.
  c.add("file_exists",
        object("Check if a file or directory exists at the specified path. Returns true if exists, false otherwise. "
               "Useful for conditional operations.",
               {"path"},
               {{"path", pathProperty("The path to check for existence. Can be a file or directory path.",
                                      {"config.json", "src", "build/output.bin"})}}));

  // ---- clock, download, system information ----

  c.add("get_current_time",
        object("GET CURRENT DATE AND TIME with timezone support. Returns formatted datetime string, timezone "
               "information, and Unix timestamp. Use this tool when you need to: 1) Get the current time, 2) Check "
               "the time in a different timezone, 3) Get a timestamp for logging, 4) Find the current day of the "
               "week, 5) Compare times across regions. Supports all IANA timezone names. Keywords: time, date, now, "
               "current time, timestamp, timezone, clock, datetime.",
               {},
               {{"timezone", text("IANA timezone name (optional). If empty or not provided, uses the system's local "
                                  "timezone. Common timezones: 'UTC' (Coordinated Universal Time), 'Asia/Shanghai' "
                                  "(China), 'Asia/Tokyo' (Japan), 'America/New_York' (US Eastern), "
                                  "'America/Los_Angeles' (US Pacific), 'Europe/London' (UK), 'Europe/Paris' "
                                  "(Central Europe)",
                                  texts({"UTC", "Asia/Shanghai", "Asia/Tokyo", "America/New_York", "Europe/London",
                                         "Australia/Sydney"}))}}));

  c.add("download_file",
        object(
            "DOWNLOAD FILES from the internet using HTTP/HTTPS protocols. Supports GET, POST, and other HTTP "
            "methods with custom headers and request body. Downloaded files are automatically saved to the "
            "sandbox directory. Use this tool when you need to: 1) Download files from URLs, 2) Fetch remote "
            "resources, 3) Download data files, images, documents, 4) Make HTTP requests with custom parameters, "
            "5) Download API responses. All files are stored securely in the sandbox. Keywords: download, fetch, "
            "get file, http download, retrieve file, save from url, download from internet.",
            {"url", "path"},
            {{"url", Property{.Type = "string",
                              .Description = "The URL to download from. Must be a valid HTTP or HTTPS URL. "
                                             "Examples: 'https://example.com/file.zip', "
                                             "'https://api.example.com/data.json', 'http://example.org/image.png'",
                              .MinLength = 1,
                              .Pattern = "^https?://.*$",
                              .Examples = texts({"https://example.com/file.zip", "https://api.example.com/data.json",
                                                 "http://example.org/image.png"})}},
             {"path", pathProperty("The file path where the downloaded content will be saved (relative to sandbox "
                                   "directory). Parent directories will be created automatically if they don't "
                                   "exist. The filename can be different from the URL. Examples: "
                                   "'downloads/file.zip', 'data/response.json', 'images/logo.png'",
                                   {"downloads/file.zip", "data/response.json", "images/logo.png", "docs/manual.pdf"})},
             {"method",
              Property{.Type = "string",
                       .Description = "HTTP method to use for the request. Common methods: GET (default, "
                                      "for simple downloads), POST (for form submissions or API calls), "
                                      "PUT, DELETE, HEAD. If not specified, defaults to GET.",
                       .Enum = std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"},
                       .Default = "GET",
                       .Examples = texts({"GET", "POST", "PUT"})}},
             {"headers",
              Property{.Type = "object",
                       .Description = "Optional HTTP headers to include in the request. Useful for authentication, "
                                      "setting the content type, or custom headers. Format: key-value pairs. "
                                      "Examples: {\"Authorization\": \"Bearer your-token\", \"Content-Type\": "
                                      "\"application/json\", \"User-Agent\": \"MyApp/1.0\"}",
                       .Examples = objects({{{"Authorization", "Bearer your-token"}},
                                            {{"Content-Type", "application/json"}, {"Accept", "application/json"}}})}},
             {"body", text("Optional request body for POST, PUT, or PATCH requests. Can be JSON, form data, or "
                           "any text content. For JSON data, make sure to set Content-Type header to "
                           "'application/json'. Examples: '{\"name\": \"value\"}', 'key1=value1&key2=value2'",
                           texts({"{\"name\": \"value\"}", "key1=value1&key2=value2", "plain text body"}))},
             {"timeout", integer("Request timeout in seconds. If the download takes longer than this, it will be "
                                 "cancelled. Default is 30 seconds. Increase for large files or slow connections.",
                                 {1, 300}, 30, integers({30, 60, 120}))},
             {"skip_tls_verify",
              Property{.Type = "boolean",
                       .Description = "Skip TLS certificate verification for HTTPS requests. WARNING: This is "
                                      "insecure and should only be used in development environments with "
                                      "self-signed certificates. Never use in production. Default is false "
                                      "(verify certificates).",
                       .Default = false,
                       .Examples = booleans({false, true})}}}));

  // The two empty braces are the required names and the properties: the tool takes no arguments,
  // and its schema is an object with neither. The other tools without arguments below are written
  // the same way.
  c.add("get_system_info",
        object("GET COMPREHENSIVE SYSTEM INFORMATION about the current machine. Returns: 1) Operating system details, "
               "2) CPU model, cores and usage, 3) Memory and swap usage, 4) GPU information if available, 5) Network "
               "interfaces and their addresses. Use this tool when you need to: 1) Check system specifications, "
               "2) Verify hardware capabilities, 3) Get operating system information, 4) Check available memory, "
               "5) Inspect network configuration. Keywords: system info, hardware, specs, os info, cpu, memory, ram, "
               "gpu, network, sysinfo.",
               {}, {}));

  // ---- command tools ----

  c.add("execute_command",
        object(
            "EXECUTE SHELL COMMANDS synchronously and get output. Suitable for running CLI tools, build scripts, "
            "version control, package managers and language interpreters. Common use cases: 1) Git commands "
            "(status, log, diff), 2) npm/pip/go package commands, 3) Running Python or Node.js scripts, 4) Build "
            "tools such as make or cmake, 5) Checking tool versions. IMPORTANT: Do NOT use this for file "
            "operations (create, delete, copy, move) - use the dedicated file tools instead. The call waits for "
            "the command to complete and returns its output and exit code. Keywords: execute, run, command, "
            "shell, bash, terminal, cli, script, git, npm, python.",
            {"command", "work_dir"},
            {{"command", pathProperty("The command executable name (without arguments). This is the program to "
                                      "run. Examples: 'git' (version control), 'npm' (Node.js packages), 'python' "
                                      "(Python interpreter), 'go' (Go toolchain), 'ls' (list files), 'make' "
                                      "(build tool), 'docker' (containers)",
                                      {"git", "npm", "python", "go", "ls", "cat", "make", "docker", "curl"})},
             {"args",
              textList(
                  "Command arguments as separate list elements. Each argument is a separate string. "
                  "Examples: 'git status' -> ['status'], 'git commit -m \"fix\"' -> ['commit', '-m', "
                  "'fix'], 'npm install express' -> ['install', 'express']",
                  "A single command argument",
                  textLists({{"status"}, {"commit", "-m", "Initial commit"}, {"install", "express"}, {"-la", "src"}}))},
             {"work_dir", pathProperty("The working directory where the command will be executed. Can be absolute "
                                       "or relative to the sandbox root. Use '.' for current directory. The "
                                       "command will run as if you cd'd into this directory first.",
                                       {".", "/home/user/project", "src", "frontend", "services/api"})},
             {"timeout", integer("Maximum time in seconds to wait for command completion. 0 means no timeout "
                                 "(wait indefinitely). Use reasonable timeouts: 30s for quick commands, 300s "
                                 "(5min) for builds, 0 for long-running tasks. Default is 0.",
                                 {0, std::nullopt}, 0, integers({30, 60, 300, 600, 0}))}}));

  // Reads what update_command_blacklist has added to, commands and directories together, so a
  // client can look at both lists before it extends them.
  c.add("get_command_blacklist",
        object("Get the current command and directory blacklist. Returns lists of blocked commands and directories "
               "that cannot be executed or accessed.",
               {}, {}));

  // Neither list is required, so a client can extend one without repeating the other, and {} is
  // accepted by the schema as well. Both arguments add entries; the schema offers none for taking
  // an entry out, so a client should not send a shortened list in the hope of replacing the old
  // one.
  c.add("update_command_blacklist",
        object("Update the command and directory blacklist. Add commands or directories that should be blocked from "
               "execution or access.",
               {},
               {{"commands", textList("List of commands to add to the blacklist. These commands will be blocked from "
                                      "execution.",
                                      "A command name to block", textLists({{"rm", "sudo", "chmod"}}))},
                {"directories",
                 textList("List of directories to add to the blacklist. Access to these directories "
                          "will be blocked.",
                          "A directory path to block", textLists({{"/etc", "/var/log", "/home/user/private"}}))}}));

  c.add("get_working_directory",
        object("Get the current working directory path. Returns the absolute path of the current working directory.",
               {}, {}));

  // Matters beyond this call: other descriptions, such as those of create_file and read_file, say
  // that relative paths start at the current working directory. After a change to 'src', a later
  // 'main.py' is meant below 'src'. A client can check where it stands with get_working_directory.
  c.add("change_directory",
        object("Change the current working directory. Similar to 'cd' command. The new directory must exist and be "
               "within the sandbox.",
               {"path"},
               {{"path", pathProperty("The target directory path. Can be absolute or relative to the current working "
                                      "directory. Use '..' to go to parent directory.",
                                      {"src", "..", "../..", "/home/user/project"})}}));

  // The task ID returned here is the task_id that get_command_task, cancel_command_task,
  // read_task_output and write_task_input ask for. user is a plain Property without a minimum
  // length, because the empty text has a meaning, the current user. timeout and permission_level
  // pass std::nullopt and so carry no samples. interactive has to be chosen at the start: with its
  // default of false the standard input is empty and write_task_input has nothing to write to.
  c.add("execute_command_async",
        object("Execute a command asynchronously in the background. Returns a task ID immediately that can be used "
               "to check status, get output, or cancel the command. Use this for long-running commands.",
               {"command", "work_dir"},
               {{"user", Property{.Type = "string",
                                  .Description = "The user to execute the command as. Leave empty to use the "
                                                 "current user."}},
                {"command", pathProperty("The command to execute asynchronously.", {"npm", "python", "make", "go"})},
                {"args", textList("Command arguments as a list of strings.", "A command argument",
                                  textLists({{"run", "build"}, {"-m", "pytest", "tests"}}))},
                {"work_dir",
                 pathProperty("The working directory for command execution.", {".", "frontend", "/home/user/project"})},
                {"timeout",
                 integer("Command timeout in seconds. 0 means no timeout limit.", {0, std::nullopt}, 0, std::nullopt)},
                {"permission_level", integer("Permission level for the command (0-3). Higher levels allow more "
                                             "privileged operations.",
                                             {0, 3}, 0, std::nullopt)},
                {"interactive", Property{.Type = "boolean",
                                         .Description = "Keep the command's standard input open as a pipe, so that "
                                                        "write_task_input can answer it. Default false: standard "
                                                        "input is empty.",
                                         .Default = false}}}));

  // Gives the state of the whole task with its output; to follow a running task piece by piece
  // from byte offsets, read_task_output is the better fit. The sample IDs only show that the
  // argument is an opaque text, not a form it has to follow.
  c.add("get_command_task",
        object("Get detailed information about a specific asynchronous command task, including its status, output, "
               "start time, and duration.",
               {"task_id"},
               {{"task_id", pathProperty("The task ID to get information about.", {"task-12345", "abc-def-ghi"})}}));

  // Takes the ID alone and no force or signal argument. The description limits the effect to a
  // task that is still running, so a client need not ask for the status first.
  c.add("cancel_command_task",
        object("Cancel a running asynchronous command task. The task will be terminated if it's still running.",
               {"task_id"},
               {{"task_id", pathProperty("The task ID of the command to cancel.", {"task-12345", "abc-def-ghi"})}}));

  // The range starts at 1, so no number in it can say "all records"; that meaning belongs to
  // leaving limit out, and hence the default is null. A client that sends 0, which means "to the
  // end" for limit in read_file, is outside the range here.
  c.add("get_command_history",
        object("Get the history of executed commands. Returns a list of previously executed commands with their "
               "results.",
               {},
               {{"limit", integer("Maximum number of history records to return. Default returns all records.",
                                  {1, 1000}, nullptr, integers({10, 50, 100}))}}));

  c.add("clear_command_history",
        object("Clear all command execution history records. This action cannot be undone.", {}, {}));

  // level is required, so the default is null: a call that leaves it out is refused by the schema
  // and does not fall back to some level. The range 0 to 3 also stands in permission_level of
  // execute_command_async and in the text of get_permission_level, and a new level would have to
  // be added in all of these. The samples list the whole range.
  c.add("set_permission_level",
        object("Set the command execution permission level. Higher levels allow more privileged operations. Level 0 "
               "is most restrictive, level 3 is least restrictive.",
               {"level"},
               {{"level", integer("Permission level (0-3). 0: Read-only, 1: Basic write, 2: Extended write, 3: Full "
                                  "access.",
                                  {0, 3}, nullptr, integers({0, 1, 2, 3}))}}));

  c.add("get_permission_level",
        object("Get the current command execution permission level. Returns the current level (0-3) and its "
               "description.",
               {}, {}));

  {
    // The members of one edit are gathered in a map behind a shared pointer, which is the form
    // Items takes them in: a Property can hold Items, and Items can hold further Properties. The
    // map is filled completely before it is handed on below. The block keeps these helper
    // variables out of the rest of build.
    auto edit = std::make_shared<std::map<std::string, Property>>();
    (*edit)["old_text"] = text(
        "The exact text to replace, spaces, tabs and line breaks included. It must occur exactly once in the "
        "file (after the edits before it) unless replace_all is set; include a few surrounding lines to make "
        "it unique. Must not be empty.",
        texts({"debug = false", "def old_name(x):\n    return x\n"}));
    (*edit)["new_text"] = text("The text to put in its place; empty deletes old_text. Must differ from old_text.",
                               texts({"debug = true", "def new_name(x):\n    return x\n", ""}));
    (*edit)["replace_all"] = Property{.Type = "boolean",
                                      .Description =
                                          "Replace every occurrence (at least one must exist) instead of "
                                          "exactly one. Default is false.",
                                      .Default = false};
    // Written out because textList can only describe texts as items. The nested Required asks for
    // old_text and new_text in each edit, so an edit without new_text is refused instead of being
    // taken as a deletion, which needs an explicit "". replace_all may be left out. Moving edit
    // leaves the pointer empty, so a member added after this statement would dereference null.
    Property edits{.Type = "array",
                   .Description =
                       "The replacements, applied in order: each one sees the file as the ones before it "
                       "left it. If any of them fails, none is applied.",
                   .ItemsOf = Items{.Type = "object",
                                    .Description = "One replacement of old_text by new_text.",
                                    .Properties = std::move(edit),
                                    .Required = std::vector<std::string>{"old_text", "new_text"}}};
    // The sample is put together by hand, since textLists gives lists of texts and objects gives
    // single objects, while this argument is a list of objects.
    boost::json::object sample;
    sample["old_text"] = "version = 1";
    sample["new_text"] = "version = 2";
    // The argument is a list even for a single edit, so the object is wrapped before it becomes a
    // sample; without this step the example would show an object where the schema asks for an
    // array.
    boost::json::array oneEdit;
    oneEdit.emplace_back(std::move(sample));
    // There are two levels of list here: the outer vector holds the samples, and its single
    // element is the array that a client would send as edits, [{"old_text": "version = 1",
    // "new_text": "version = 2"}]. This has to happen before edits is moved into the schema below.
    edits.Examples = std::vector<json::Value>{json::Value(std::move(oneEdit))};
    // As described to the client, edits build on each other: after 'version = 1' has become
    // 'version = 2', a second edit of that line has to give 'version = 2' as its old_text. If the
    // second one fails, the first is not kept either. dry_run defaults to false, so a call with
    // path and edits alone writes the file; a client that wants just the diff must ask for it.
    c.add("edit_file",
          object("EDIT A FILE by replacing exact text, without sending the whole file back. Use this tool when you "
                 "need to: 1) Change a few lines of a large file, 2) Rename something throughout a file "
                 "(replace_all), 3) Make several changes to one file in one call, 4) Preview a change as a diff "
                 "(dry_run). Each old_text must match the file exactly and occur once unless replace_all is set; "
                 "edits apply in order, and if any of them fails the file is left untouched. An edit written with "
                 "\\n line breaks also matches a file that uses \\r\\n. Returns a unified diff of the change and "
                 "the number of replacements. IMPORTANT: read the file first so that old_text is copied exactly. "
                 "Keywords: edit, replace, modify, patch, change lines, fix, rename, refactor.",
                 {"path", "edits"},
                 {{"path", pathProperty("The file to edit. It must exist. Can be absolute or relative path. Examples: "
                                        "'src/app.js', 'config.yaml'",
                                        {"src/app.js", "config.yaml", "README.md", "main.go"})},
                  {"edits", std::move(edits)},
                  {"dry_run", Property{.Type = "boolean",
                                       .Description = "Return the diff without writing the file. Default is false.",
                                       .Default = false}}}));
  }

  // Answers are matched to paths by order and by the path as it was sent, so a client can tell
  // which entry failed while the others still carry content. This differs from calling read_file
  // in a loop in one more way: the read limit covers the contents together, and a file that would
  // be read on its own may be reported as not read here. There is no offset or limit per path.
  c.add("read_multiple_files",
        object("READ SEVERAL FILES in one call. Returns one entry per path, in the order given: the file's content, "
               "or the error for that path; one file that cannot be read does not fail the others. Use this tool "
               "when you need to: 1) Compare files, 2) Read the files a change touches, 3) Load several "
               "configuration files at once. The contents together stay within the server's read limit; a file "
               "past it is reported as not read. Keywords: read files, read many, batch read, open files.",
               {"paths"},
               {{"paths",
                 textList("The file paths to read (at most 100). Each is read on its own; the answer keeps "
                          "their order and gives each path as it was sent.",
                          "A file path to read", textLists({{"README.md", "src/main.py"}, {"a.json", "b.json"}}))}}));

  // Two limits keep the answer small: depth defaults to 3 levels and the number of entries to
  // 2000, both open at the top so that a client can raise them. With max_depth 1 a path 'src'
  // shows its direct entries and not what lies in 'src/components'. max_entries starts at 1, and
  // reaching it is reported as truncated, not as an error. exclude has no default, so nothing is
  // left out unless asked for.
  c.add("directory_tree",
        object("SHOW A DIRECTORY TREE: the entries below a path as nested nodes of name, type (file, directory, "
               "symlink, other), size and children. Use this tool when you need to: 1) See the structure of a "
               "project, 2) Find where files live before reading them, 3) Get several levels of folders in one call. "
               "Symbolic links are shown, never followed. Keywords: tree, directory tree, structure, folders, "
               "project layout, recursive list.",
               {"path"},
               {{"path", pathProperty("The directory to show. Use '.' for the sandbox root. Examples: '.', 'src'",
                                      {".", "src", "docs"})},
                {"max_depth", integer("How many levels below the path to show; 1 shows only its entries. Default 3.",
                                      {0, std::nullopt}, 3, integers({1, 3, 5}))},
                {"exclude", textList("Glob patterns of entries to leave out, matched against each entry's name and "
                                     "against its path relative to the given path (e.g. 'node_modules', '.git', "
                                     "'*.log', 'build/*').",
                                     "A glob pattern", textLists({{"node_modules", ".git"}, {"*.log", "build/*"}}))},
                {"max_entries", integer("The most entries to return; when there are more the answer says truncated. "
                                        "Default 2000.",
                                        {1, std::nullopt}, 2000, integers({100, 2000}))}}));
  // Backslashes are doubled for C++: "func \\w+\\(" is the text func \w+\( that RE2 reads, and it
  // finds 'func main('. With literal true the same text would be searched for as it stands.
  // max_results counts whatever output returns, so 200 means 200 matching lines for 'content' but
  // 200 files for 'files' and 'count'. The default 'content' has to remain one of the Enum values,
  // and the allowed context of 0 to 10 is repeated in its description.
  c.add("search_content",
        object("SEARCH FILE CONTENTS for a pattern, like grep or ripgrep, below a directory or in one file. The "
               "pattern is an RE2 regular expression (Perl-like syntax: \\d \\w \\s \\b, [a-z], (a|b), x* x+ x? "
               "x{n,m}, ^ and $ at line boundaries, (?i) to ignore case; no backreferences or lookaround, so every "
               "search runs in linear time), or plain text when literal is true. Use this tool when you need to: "
               "1) Find where a function, class or variable is defined or used, 2) Find every TODO or error "
               "message, 3) List the files that mention something, 4) Count occurrences per file. Binary files "
               "(a NUL byte in the first 8 KiB) and .git directories are skipped; symbolic links below the start "
               "are not followed. Lines longer than 2000 characters are cut with a note of how many characters "
               "were left out. Keywords: grep, rg, search text, find in files, code search, regex, occurrences.",
               {"path", "pattern"},
               {{"path", pathProperty("The directory to search below (recursively), or a single file to search. "
                                      "Examples: '.', 'src', 'src/main.cpp'",
                                      {".", "src", "src/main.cpp", "docs"})},
                {"pattern", pathProperty("The RE2 regular expression, or the plain text when literal is true. "
                                         "Examples: 'TODO', 'func \\w+\\(', '^import ', 'class\\s+Widget\\b'",
                                         {"TODO", "func \\w+\\(", "^import ", "class\\s+Widget\\b"})},
                {"literal", Property{.Type = "boolean",
                                     .Description = "Treat the pattern as plain text, not a regular expression. "
                                                    "Default is false.",
                                     .Default = false,
                                     .Examples = booleans({false, true})}},
                {"ignore_case", Property{.Type = "boolean",
                                         .Description = "Match letters regardless of case. Default is false.",
                                         .Default = false,
                                         .Examples = booleans({false, true})}},
                {"include", textList("Globs choosing the files to search (directories are always entered). A glob "
                                     "without '/' matches a file name at any depth ('*.py'); one with '/' matches "
                                     "the path relative to path ('src/**/*.ts'). * and ? never cross '/', ** "
                                     "crosses directories. Default: every file.",
                                     "A glob such as '*.go' or 'src/**/*.ts'",
                                     textLists({{"*.py"}, {"*.ts", "*.tsx"}, {"src/**/*.cpp"}}))},
                {"exclude", textList("Globs of files and directories to leave out, matched as include is; an "
                                     "excluded directory is not entered.",
                                     "A glob such as 'node_modules' or '*.min.js'",
                                     textLists({{"node_modules"}, {"build", "*.min.js"}, {"tests/**"}}))},
                {"context", integer("Lines of context to return before and after each matching line (0-10). "
                                    "Default is 0.",
                                    {0, 10}, 0, integers({0, 2, 5}))},
                {"max_results", integer("The most matching lines to return (output 'content'), or the most files "
                                        "('files', 'count'). When more exist, truncated is true. Default is 200.",
                                        {1, 10000}, 200, integers({50, 200, 1000}))},
                {"output", Property{.Type = "string",
                                    .Description = "What to return: 'content' (default) the matching lines with "
                                                   "path, line number and context; 'files' only the paths of "
                                                   "matching files; 'count' the number of matching lines per file.",
                                    .Enum = std::vector<std::string>{"content", "files", "count"},
                                    .Default = "content",
                                    .Examples = texts({"content", "files", "count"})}}}));
  // ---- watching and feeding background tasks ----

  c.add("read_task_output",
        object(
            "READ THE LIVE OUTPUT of a background task while it runs (or after it ended), from byte offsets into "
            "its stdout and stderr. Pass the returned next_stdout_offset and next_stderr_offset to the next call "
            "to get only what is new. wait_seconds waits until there is new output or the task ends. Keywords: "
            "tail, follow, watch build, server log, progress.",
            {"task_id"},
            {{"task_id", pathProperty("The task ID returned by execute_command_async.", {"task-12345", "abc-def-ghi"})},
             {"stdout_offset", integer("Byte offset into the task's stdout to read from: 0 for the start, or the "
                                       "next_stdout_offset of the previous call.",
                                       {0, std::nullopt}, 0, integers({0, 4096}))},
             {"stderr_offset", integer("Byte offset into the task's stderr to read from: 0 for the start, or the "
                                       "next_stderr_offset of the previous call.",
                                       {0, std::nullopt}, 0, integers({0, 4096}))},
             {"wait_seconds", integer("Seconds to wait for output past the offsets or for the task to end "
                                      "(0-60); 0 answers at once.",
                                      {0, 60}, 0, integers({0, 5, 30}))},
             {"max_bytes", integer("Most bytes of each stream to return (at least 4).", {4, std::nullopt}, 65536,
                                   integers({4096, 65536}))}}));

  // Only task_id is required, so that {"task_id": "task-12345", "close": true} can end the input
  // without writing anything. Because the text is passed on as it is, a program that reads by
  // lines keeps waiting after 'yes' until it gets 'yes\n', which is why both samples end in a
  // newline. The task must have been started by execute_command_async with interactive set to
  // true.
  c.add("write_task_input",
        object(
            "WRITE TO THE STANDARD INPUT of a background task started with interactive set to true: answer a "
            "prompt, feed a REPL, send commands to a running program. The input is written exactly as given, so "
            "end a line with a newline. Keywords: stdin, answer prompt, interactive, repl, send input.",
            {"task_id"},
            {{"task_id", pathProperty("The task ID returned by execute_command_async.", {"task-12345", "abc-def-ghi"})},
             {"input", text("The text to write to the task's standard input, as is (include the final newline "
                            "a line needs).",
                            texts({"print(6*7)\n", "yes\n"}))},
             {"close", Property{.Type = "boolean",
                                .Description = "Close the task's standard input after writing (end of file). An "
                                               "empty input with close only closes it.",
                                .Default = false}}}));
  // ---- added file tools ----

  return c;
}

// The lookups below go through this function, so the catalogue is built at the first of them and
// not during program start. The language makes other threads wait while the first one builds it;
// should build throw, the next call tries again. The reference stays valid until static objects
// are destroyed at exit.
const Catalogue& catalogue() {
  static const Catalogue c = build();  // built once; only read afterwards, so no lock is needed
  return c;
}

}  // namespace

// Returns the schema by value, while ToolSchemaNames hands out a reference. An unknown name is not
// reported as an error, so a caller that has to know whether a tool is in the catalogue should
// look in ToolSchemaNames: a misspelt 'read_fil' comes back looking like a tool that takes no
// arguments.
JSONSchema GetToolSchema(std::string_view tool) {
  const Catalogue& c = catalogue();
  // The key is turned into a std::string because this unordered_map looks up by its own key type
  // and does not accept a string_view.
  if (auto it = c.schemas.find(std::string(tool)); it != c.schemas.end()) return it->second;
  // The fallback sets an empty property map and an empty required list explicitly, the same form
  // that object gives a tool without arguments such as get_system_info, except that no description
  // is set.
  return JSONSchema{
      .Type = "object", .Properties = std::map<std::string, Property>{}, .Required = std::vector<std::string>{}};
}

// Names come in the order of the add calls, not sorted. The reference points into the static
// catalogue, so callers need no copy as long as they use it before the program exits.
const std::vector<std::string>& ToolSchemaNames() { return catalogue().names; }

}  // namespace harborvault::tools
