// The table of the tools, in the order every transport lists them: one row each, made from the
// Service operation, with the description the network transports publish and the one published over
// standard input and output (one text where both sides publish the same). Descriptions are
// English, " / ", then Chinese. Longer than most files on purpose: the table is one list, read and
// reviewed from top to bottom.
//
// A new tool touches these files, and no transport, nothing in mcp/ and no tool count in a test:
//   src/types/records.hpp       its request and response records, with their jsonFields
//   src/types/pretouch.cpp      those records (and any record nested in them) in the warm-up list,
//                               which checks their keys at start-up instead of at the first call
//   src/sandbox/service.hpp     the Service operation, defined in the room of its kind
//                               (src/sandbox/files/, commands/, ...)
//   src/tools/schemas.cpp       its input schema, added in the same place as its row here (the
//                               catalogue and the table must list the tools in the same order)
//   src/tools/table.cpp         its row, below
//   README.md                   the tool table: paste `harborvault -list-tools` between the markers
//   tests/tools/annotations_test.cpp  its group and hints, written out on purpose
//   tests/tools/bindings_test.cpp     its request record in the schema-against-record map (a test
//                                     cannot get a row's record type from its name); its name in the
//                                     set of tools with one description, if it has one; the last
//                                     row's name, if it goes last
// Every other test counts and names the tools from this table (tests/testutil/tool_table.hpp in
// C++, `harborvault -list-tools` through tests/interop/served.mjs in the interop tests).
#include "tools/table.hpp"

#include "tools/handlers.hpp"

namespace harborvault::tools {

using sandbox::Service;

namespace {

// Op is a pointer to a Service member function, fixed at compile time, so each row instantiates
// its own OperationTool. It has to be written out as row<&Service::Move>, because no function
// argument lets the compiler deduce it. The tool name is plain text beside it: CreateDir is listed
// as "create_directory", and the compiler can't tell when a name and an operation don't belong
// together. The number of texts alone picks the overload. If the comma between the two
// descriptions is lost, the adjacent literals fuse into one string, the five-argument form below
// is chosen, and the row still compiles with both texts run together.
template <auto Op>
Tool row(Service& service, std::string_view name, std::string_view group, Annotations annotations,
         std::string_view networkDescription, std::string_view stdioDescription) {
  // The annotations come in by value and aren't read again here, so their title string is moved on
  // instead of copied. The texts go on as views; the table's rows pass names and descriptions as
  // string literals, which last as long as the program, so those views never dangle. Keep that in
  // mind before building a description at run time. Both descriptions have the same type, so
  // swapping them would compile and publish each text on the other side: network first, standard
  // input and output second.
  return OperationTool<Op>(service, name, group, std::move(annotations), networkDescription, stdioDescription);
}

// The same description on both sides.
template <auto Op>
Tool row(Service& service, std::string_view name, std::string_view group, Annotations annotations,
         std::string_view description) {
  // One text fills both places, so an edit to such a row, for example delete_file or file_stat,
  // changes what both sides publish. To let the two differ, give the row a second text: the call
  // then has six arguments and resolves to the overload above, with no other change in the row.
  // The tool then no longer belongs in the set of tools with one description that the bindings
  // test keeps.
  return OperationTool<Op>(service, name, group, std::move(annotations), description, description);
}

// Gives the third argument of D a readable name, since a row such as D("Download file", false,
// kOpenWorld) would otherwise end in two bare booleans. It marks tools whose effects can reach
// beyond the sandbox: download_file, and the two that run commands, execute_command and
// execute_command_async. The position matters, not the name: D("Some title", kOpenWorld) compiles
// too, but sets the idempotent flag and leaves the open-world flag false. R and C take no such
// argument and always set it to false.
constexpr bool kOpenWorld = true;

// A reader: changes nothing, so repeating it is harmless too.
Annotations R(std::string_view title) { return Annotations{std::string(title), true, false, true, false}; }
// May overwrite or remove existing data.
Annotations D(std::string_view title, bool idempotent, bool openWorld = false) {
  // The values are positional: title, read-only, destructive, idempotent, open world. Four
  // booleans in a row convert to one another without complaint, so their order here must follow
  // the fields of Annotations. D("Create file", true) gives {"Create file", false, true, true,
  // false}; D("Execute command", false, kOpenWorld) gives {"Execute command", false, true, false,
  // true}. The idempotent parameter has no default, so each destructive row has to decide it: true
  // where repeating the same call is meant to leave the same end state, as with writing the same
  // content again, and false where a repeat may do something more, as with running a command
  // twice.
  return Annotations{std::string(title), false, true, idempotent, openWorld};
}
// Changes something but destroys no data: the server's own settings, or a directory that is made
// where none was (idempotent, as asking again finds it there).
Annotations C(std::string_view title, bool idempotent = false) {
  // Differs from D in the destructive flag, which is fixed to false, as is the open-world flag.
  // C("Create directory", true) gives {"Create directory", false, false, true, false}, and C("Set
  // permission level") gives false for all four flags. Of the rows, create_directory alone passes
  // true; the others keep the default, which promises a client nothing about repeating a call. The
  // row for write_task_input uses this helper as well: it adds to a running task's input, and the
  // same text sent twice is written twice, so it must not be marked idempotent. A tool that can
  // overwrite or remove data belongs under D.
  return Annotations{std::string(title), false, false, idempotent, false};
}

}  // namespace

// Builds a fresh vector on every call, and the order of the push_back calls is the order of the
// list: nothing here sorts, looks for duplicate names or compares the rows with the schema
// catalogue. The wording of a text matters to SimplifyDescription, which cuts at its markers
// wherever they occur. Given the second text of create_directory, it cuts at "Keywords:", then at
// "Use for", and leaves the two sentences ending in (like 'mkdir -p'), which fit in 150 bytes. A
// phrase such as "Use for" or " / " placed early in a description would therefore shorten its
// compact form to what stands before it.
std::vector<Tool> Table(Service& service) {
  // clang-format off
  std::vector<Tool> tools;
  // Room for the whole list in one allocation: the rows below number 39, so no push_back has to
  // grow the vector and move the tools already in it. This sets capacity, not size; the vector is
  // still empty here, and a 41st row would simply make it grow. In the rows, neighbouring literals
  // are joined with nothing between them, so each piece must carry its own space at the seam, and
  // the Chinese part starts with " / " including both spaces, the exact marker SimplifyDescription
  // looks for. A backslash meant for the reader is doubled: \\b in the source is published as \b.
  tools.reserve(40);
  // 1
  tools.push_back(row<&Service::CreateFile>(
      service,
      "create_file",
      kFiles, D("Create file", true),
      "Create a new file with the specified content. If the file already exists, it will be "
      "overwritten. Parent directories will be created automatically if they don't exist."
      " / 创建新文件并写入内容。如果文件已存在则覆盖。父目录不存在时会自动创建。",
      "CREATE A NEW FILE with specified content. Primary tool for file creation - use whenever you "
      "need to create or completely replace a file's content. Automatically creates parent "
      "directories. Keywords: create, new file, write file, save file, make file."
      " / 创建新文件并写入内容。这是文件创建的主要工具。自动创建父目录。"
      "关键词：创建、新建文件、写入文件、保存文件。"));
  // 2
  tools.push_back(row<&Service::CreateDir>(
      service,
      "create_directory",
      kFiles, C("Create directory", true),
      "Create a new directory. Parent directories will be created automatically if they don't exist "
      "(similar to 'mkdir -p')."
      " / 创建新目录。父目录不存在时会自动创建（类似 'mkdir -p'）。",
      "CREATE NEW DIRECTORIES and folder structures. Automatically creates all parent directories "
      "(like 'mkdir -p'). Use for creating folders, setting up directory structures, organizing "
      "project layout. Keywords: create directory, mkdir, make folder, new folder."
      " / 创建新目录和文件夹结构。自动创建所有父目录（类似 'mkdir -p'）。"
      "关键词：创建目录、新建文件夹。"));
  // 3
  tools.push_back(row<&Service::ReadFile>(
      service,
      "read_file",
      kFiles, R("Read file"),
      "Read and return the content of a file. Use this to view file contents before making "
      "modifications or to understand existing code/configuration."
      " / 读取并返回文件内容。用于在修改前查看文件内容或理解现有代码/配置。",
      "READ AND RETRIEVE complete file content. Primary tool for reading files - use whenever you need "
      "to see what's inside a file. Use for viewing, inspecting, checking file contents before "
      "modification. Keywords: read, view, show, display, get content, inspect file, open file."
      " / 读取并获取完整文件内容。这是读取文件的主要工具。"
      "关键词：读取、查看、显示、获取内容、检查文件。"));
  // 4
  tools.push_back(row<&Service::WriteFile>(
      service,
      "write_file",
      kFiles, D("Write file", true),
      "Write content to an existing file, completely replacing its current content. Use 'create_file' "
      "for new files. For partial modifications, read the file first, modify the content, then write "
      "back."
      " / 写入内容到现有文件，完全替换当前内容。新文件请使用 'create_file'。"
      "部分修改请先读取文件，修改后再写回。",
      "WRITE OR UPDATE content to existing file, completely replacing current content. Workflow: read "
      "file first, modify content, then write back. For new files use 'create_file'. Keywords: write, "
      "update, modify, save, edit file, change file."
      " / 写入或更新现有文件内容，完全替换当前内容。工作流程：先读取文件，修改内容，"
      "然后写回。新文件请使用 'create_file'。"
      "关键词：写入、更新、修改、保存、编辑文件。"));
  // 5
  tools.push_back(row<&Service::Delete>(
      service,
      "delete",
      kFiles, D("Delete", true),
      "[RECOMMENDED] Delete a file or directory. This tool automatically detects whether the path is a "
      "file or directory and handles it appropriately. For directories, it performs recursive "
      "deletion. This is the preferred tool for all deletion operations."
      " / [推荐] 删除文件或目录，自动判断类型。对于目录会递归删除。"
      "这是所有删除操作的首选工具。",
      "[RECOMMENDED - PRIMARY DELETION TOOL] DELETE any file or directory automatically. MAIN deletion "
      "tool - use for ALL deletion operations. Intelligently detects file/directory type and handles "
      "appropriately. Performs recursive deletion for directories. Keywords: delete, remove, erase, "
      "clean, rm, unlink."
      " / [推荐 - 主要删除工具] 自动删除任何文件或目录。"
      "这是主要的删除工具 - 用于所有删除操作。智能检测文件/目录类型并适当处理。"
      "对目录执行递归删除。关键词：删除、移除、清理。"));
  // 6
  tools.push_back(row<&Service::DeleteFile>(
      service,
      "delete_file",
      kFiles, D("Delete file", true),
      "Delete a specific file. Only works on files, not directories. Use 'delete' tool if you're "
      "unsure whether the path is a file or directory."
      " / 删除指定的文件。仅用于删除文件，不能删除目录。如果不确定是文件还是目录，"
      "请使用 delete 工具。"));
  // 7
  tools.push_back(row<&Service::DeleteDirectory>(
      service,
      "delete_directory",
      kFiles, D("Delete directory", true),
      "Delete a directory and optionally all its contents. Only works on directories, not files. Use "
      "'delete' tool if you're unsure whether the path is a file or directory."
      " / 删除目录及其所有内容。仅用于删除目录，不能删除文件。如果不确定是文件还是目录，"
      "请使用 delete 工具。"));
  // 8
  tools.push_back(row<&Service::Copy>(
      service,
      "copy",
      kFiles, D("Copy", false),
      "[RECOMMENDED] Copy a file or directory to a new location. This tool automatically detects "
      "whether the source is a file or directory and handles it appropriately. For directories, it "
      "performs recursive copy. This is the preferred tool for all copy operations."
      " / [推荐] 复制文件或目录到新位置，自动判断类型。对于目录会递归复制。"
      "这是所有复制操作的首选工具。",
      "[RECOMMENDED - PRIMARY COPY TOOL] COPY files or directories to new location. MAIN copy tool - "
      "use for ALL copy operations. Automatically detects file/directory type and handles "
      "appropriately. Performs recursive copy for directories. Keywords: copy, duplicate, clone, "
      "backup, cp."
      " / [推荐 - 主要复制工具] 复制文件或目录到新位置。"
      "这是主要的复制工具 - 用于所有复制操作。自动检测文件/目录类型。"
      "对目录执行递归复制。关键词：复制、备份、克隆。"));
  // 9
  tools.push_back(row<&Service::CopyFile>(
      service,
      "copy_file",
      kFiles, D("Copy file", false),
      "Copy a specific file to a new location. Only works on files, not directories. Use 'copy' tool "
      "if you're unsure whether the path is a file or directory."
      " / 复制指定的文件到新位置。仅用于复制文件，不能复制目录。如果不确定是文件还是目录，"
      "请使用 copy 工具。",
      "Copy specific file to new location. Only works on files, not directories. Use 'copy' tool if "
      "unsure about path type. Keywords: copy file, duplicate file."
      " / 复制指定文件到新位置。仅用于复制文件，不能复制目录。如果不确定路径类型，"
      "请使用 copy 工具。关键词：复制文件、备份文件。"));
  // 10
  tools.push_back(row<&Service::CopyDirectory>(
      service,
      "copy_directory",
      kFiles, D("Copy directory", false),
      "Copy a directory and all its contents to a new location. Only works on directories, not files. "
      "Use 'copy' tool if you're unsure whether the path is a file or directory."
      " / 复制目录及其所有内容到新位置。仅用于复制目录，不能复制文件。"
      "如果不确定是文件还是目录，请使用 copy 工具。",
      "Copy directory and all contents to new location. Only works on directories, not files. Use "
      "'copy' tool if unsure about path type. Keywords: copy directory, duplicate folder."
      " / 复制目录及其所有内容到新位置。仅用于复制目录，不能复制文件。如果不确定路径类型，"
      "请使用 copy 工具。关键词：复制目录、备份文件夹。"));
  // 11
  tools.push_back(row<&Service::Move>(
      service,
      "move",
      kFiles, D("Move", false),
      "[RECOMMENDED] Move or rename a file or directory. This tool automatically detects whether the "
      "source is a file or directory and handles it appropriately. This is the preferred tool for all "
      "move/rename operations."
      " / [推荐] 移动或重命名文件或目录，自动判断类型。"
      "这是所有移动/重命名操作的首选工具。",
      "[RECOMMENDED - PRIMARY MOVE/RENAME TOOL] MOVE or RENAME files and directories. MAIN move/rename "
      "tool - use for ALL move and rename operations. Automatically detects file/directory type and "
      "handles appropriately. Keywords: move, rename, mv, relocate."
      " / [推荐 - 主要移动/重命名工具] 移动或重命名文件和目录。"
      "这是主要的移动/重命名工具 - 用于所有移动和重命名操作。"
      "自动检测文件/目录类型。关键词：移动、重命名、重定位。"));
  // 12
  tools.push_back(row<&Service::MoveFile>(
      service,
      "move_file",
      kFiles, D("Move file", false),
      "Move or rename a specific file. Only works on files, not directories. Use 'move' tool if you're "
      "unsure whether the path is a file or directory."
      " / 移动或重命名指定的文件。仅用于移动文件，不能移动目录。如果不确定是文件还是目录，"
      "请使用 move 工具。",
      "Move or rename specific file. Only works on files, not directories. Use 'move' tool if unsure "
      "about path type. Keywords: move file, rename file."
      " / 移动或重命名指定文件。仅用于移动文件，不能移动目录。如果不确定路径类型，"
      "请使用 move 工具。关键词：移动文件、重命名文件。"));
  // 13
  tools.push_back(row<&Service::MoveDirectory>(
      service,
      "move_directory",
      kFiles, D("Move directory", false),
      "Move or rename a directory. Only works on directories, not files. Use 'move' tool if you're "
      "unsure whether the path is a file or directory."
      " / 移动或重命名指定的目录。仅用于移动目录，不能移动文件。如果不确定是文件还是目录，"
      "请使用 move 工具。",
      "Move or rename directory. Only works on directories, not files. Use 'move' tool if unsure about "
      "path type. Keywords: move directory, rename folder."
      " / 移动或重命名目录。仅用于移动目录，不能移动文件。如果不确定路径类型，"
      "请使用 move 工具。关键词：移动目录、重命名文件夹。"));
  // 14
  tools.push_back(row<&Service::ListDir>(
      service,
      "list_directory",
      kFiles, R("List directory"),
      "List all files and subdirectories in a directory. Returns file names, types (file/directory), "
      "sizes, and modification times. Useful for exploring directory structure."
      " / 列出目录中的所有文件和子目录。返回文件名、类型（文件/目录）、大小和修改时间。"
      "用于探索目录结构。",
      "LIST AND EXPLORE directory contents. Shows all files and subdirectories with detailed "
      "information. Primary tool for directory exploration. Use for seeing what files are in a "
      "directory, exploring project structure. Keywords: list, ls, dir, show files, browse."
      " / 列出和探索目录内容。显示所有文件和子目录的详细信息。这是目录探索的主要工具。"
      "关键词：列出、显示文件、浏览。"));
  // 15
  tools.push_back(row<&Service::Search>(
      service,
      "search_files",
      kFiles, R("Search files by name"),
      "Search for files matching a pattern within a directory. Supports glob patterns with wildcards "
      "(* for any characters, ? for single character). Searches recursively through subdirectories."
      " / 在目录中搜索匹配模式的文件。支持通配符（* 匹配任意字符，? 匹配单个字符）。"
      "递归搜索子目录。",
      "SEARCH AND FIND files matching patterns. Recursively searches through all subdirectories using "
      "glob patterns. Use for finding files by extension, locating specific files by name pattern. "
      "Keywords: search, find, locate, grep files, filter."
      " / 搜索和查找匹配模式的文件。使用glob模式递归搜索所有子目录。"
      "用于按扩展名查找文件、按名称模式定位特定文件。关键词：搜索、查找、定位、过滤。"));
  // 16
  tools.push_back(row<&Service::BatchDelete>(
      service,
      "batch_delete",
      kFiles, D("Delete several paths", true),
      "Delete multiple files or directories in a single operation. Each path is processed "
      "independently, and the tool will report success/failure for each item."
      " / 批量删除多个文件或目录。每个路径独立处理，工具会报告每个项目的成功/失败状态。"));
  // 17
  tools.push_back(row<&Service::FileStat>(
      service,
      "file_stat",
      kFiles, R("File status"),
      "Get detailed information about a file or directory, including size, permissions, modification "
      "time, and type (file/directory/symlink)."
      " / 获取文件或目录的详细信息，"
      "包括大小、权限、修改时间和类型（文件/目录/符号链接）。"));
  // 18
  tools.push_back(row<&Service::FileExists>(
      service,
      "file_exists",
      kFiles, R("File exists"),
      "Check if a file or directory exists at the specified path. Returns true if exists, false "
      "otherwise. Useful for conditional operations."
      " / 检查指定路径的文件或目录是否存在。存在返回 true，否则返回 false。"
      "用于条件操作。"));
  // 19
  tools.push_back(row<&Service::GetCurrentTime>(
      service,
      "get_current_time",
      kSystem, R("Get current time"),
      "Get the current system time. Can optionally specify a timezone (e.g. 'Asia/Shanghai', "
      "'America/New_York'). Returns formatted datetime, timezone information, and Unix timestamp."
      " / 获取当前系统时间。"
      "可指定时区（如 'Asia/Shanghai'、'America/New_York'），"
      "不指定则使用系统本地时区。返回格式化的日期时间、时区信息和Unix时间戳。",
      "GET CURRENT DATE AND TIME with timezone support. Returns formatted datetime, timezone info, and "
      "Unix timestamp. Use for getting current time, checking time in different timezones, timestamps "
      "for logging. Keywords: time, date, now, current time, timestamp, timezone, clock."
      " / 获取当前日期和时间，支持时区。返回格式化的日期时间、时区信息和Unix时间戳。"
      "用于获取当前时间、检查不同时区的时间、日志时间戳。"
      "关键词：时间、日期、当前时间、时间戳、时区。"));
  // 20
  tools.push_back(row<&Service::DownloadFile>(
      service,
      "download_file",
      kDownload, D("Download file", false, kOpenWorld),
      "Download files from the internet using HTTP/HTTPS protocols. Supports GET, POST, and other HTTP "
      "methods with custom headers and request body. Downloaded files are automatically saved to the "
      "sandbox directory. Use this tool when you need to: 1) Download files from URLs, 2) Fetch remote "
      "resources, 3) Download data files, images, documents, 4) Make HTTP requests with custom "
      "parameters, 5) Download API responses. All files are stored securely in the sandbox."
      " / 使用 HTTP/HTTPS 协议从互联网下载文件。"
      "支持 GET、POST 等 HTTP 方法，可自定义请求头和请求体。"
      "下载的文件会自动保存到沙箱目录。适用场景：1) 从URL下载文件，"
      "2) 获取远程资源，3) 下载数据文件、图片、文档，"
      "4) 使用自定义参数发送HTTP请求，5) 下载API响应。"
      "所有文件都安全地存储在沙箱中。",
      "DOWNLOAD FILES from the internet using HTTP/HTTPS protocols. Supports GET, POST, and other HTTP "
      "methods with custom headers and request body. Downloaded files are automatically saved to the "
      "sandbox directory. Use this tool when you need to: 1) Download files from URLs, 2) Fetch remote "
      "resources, 3) Download data files, images, documents, 4) Make HTTP requests with custom "
      "parameters, 5) Download API responses. All files are stored securely in the sandbox. Keywords: "
      "download, fetch, get file, http download, retrieve file, save from url, download from internet."
      " / 使用 HTTP/HTTPS 协议从互联网下载文件。"
      "支持 GET、POST 等 HTTP 方法，可自定义请求头和请求体。"
      "下载的文件会自动保存到沙箱目录。适用场景：1) 从URL下载文件，"
      "2) 获取远程资源，3) 下载数据文件、图片、文档，"
      "4) 使用自定义参数发送HTTP请求，5) 下载API响应。"
      "所有文件都安全地存储在沙箱中。关键词：下载、获取文件、HTTP下载、从网址保存。"));
  // 21
  tools.push_back(row<&Service::GetSystemInfo>(
      service,
      "get_system_info",
      kSystem, R("Get system information"),
      "Get comprehensive system information including OS details, CPU, memory, GPU, and network "
      "interfaces. Returns detailed hardware and software information about the current system."
      " / 获取全面的系统信息，包括操作系统详情、CPU、内存、显卡和网卡信息。"
      "返回当前系统的详细硬件和软件信息。",
      "GET COMPREHENSIVE SYSTEM INFORMATION about current machine. Returns OS details, CPU, memory, "
      "GPU, network interfaces. Use for checking system specs, verifying hardware capabilities, "
      "getting OS info, checking available resources. Keywords: system info, hardware, specs, os info, "
      "cpu, memory, ram, gpu."
      " / 获取当前机器的全面系统信息。返回操作系统详情、CPU、内存、显卡和网卡信息。"
      "用于查看系统配置、确认硬件能力、获取操作系统信息、检查可用资源。"
      "关键词：系统信息、硬件、配置、操作系统、CPU、内存、显卡。"));
  // 22
  tools.push_back(row<&Service::ExecuteCommand>(
      service,
      "execute_command",
      kCommands, D("Execute command", false, kOpenWorld),
      "Execute a shell command synchronously and return the output. Use this for running CLI tools "
      "like git, npm, python, etc. WARNING: Do NOT use this for file operations (create, delete, copy, "
      "move) - use the dedicated file tools instead."
      " / 同步执行shell命令并返回输出。"
      "用于运行 git、npm、python 等CLI工具。"
      "警告：不要用于文件操作（创建、删除、复制、移动），请使用专门的文件工具。",
      "EXECUTE SHELL COMMANDS synchronously and get output. Use for running CLI tools, build scripts, "
      "version control, package managers. Common uses: git commands, npm/pip/go commands, "
      "Python/Node.js scripts, build tools. IMPORTANT: Do NOT use for file operations - use dedicated "
      "file tools instead. Keywords: execute, run, command, shell, bash, terminal, cli, script, git, "
      "npm, python."
      " / 同步执行shell命令并获取输出。"
      "用于运行CLI工具、构建脚本、版本控制和包管理器。"
      "常见用途：git 命令、npm/pip/go 命令、Python/Node.js 脚本、构建工具。"
      "重要：不要用于文件操作，请使用专门的文件工具。"
      "关键词：执行、运行、命令、终端、脚本、git、npm、python。"));
  // 23
  tools.push_back(row<&Service::GetCommandBlacklist>(
      service,
      "get_command_blacklist",
      kCommands, R("Get command blacklist"),
      "Get the current command and directory blacklist. Returns lists of blocked commands and "
      "directories that cannot be executed or accessed."
      " / 获取当前命令和目录黑名单。返回被阻止执行或访问的命令和目录列表。"));
  // 24
  tools.push_back(row<&Service::UpdateCommandBlacklist>(
      service,
      "update_command_blacklist",
      kCommands, C("Update command blacklist"),
      "Update the command and directory blacklist. Add commands or directories that should be blocked "
      "from execution or access."
      " / 更新命令和目录黑名单。添加应被阻止执行或访问的命令或目录。"));
  // 25
  tools.push_back(row<&Service::GetWorkingDirectory>(
      service,
      "get_working_directory",
      kCommands, R("Get working directory"),
      "Get the current working directory path. Returns the absolute path of the current working "
      "directory."
      " / 获取当前工作目录路径。返回当前工作目录的绝对路径。"));
  // 26
  tools.push_back(row<&Service::ChangeDirectory>(
      service,
      "change_directory",
      kCommands, C("Change working directory"),
      "Change the current working directory. Similar to 'cd' command. The new directory must exist and "
      "be within the sandbox."
      " / 切换当前工作目录。类似 'cd' 命令。新目录必须存在且在沙箱范围内。"));
  // 27
  tools.push_back(row<&Service::ExecuteCommandAsync>(
      service,
      "execute_command_async",
      kTasks, D("Execute command in the background", false, kOpenWorld),
      "Execute a command asynchronously in the background. Returns a task ID immediately that can be "
      "used to check status, get output, or cancel the command. Use this for long-running commands."
      " / 在后台异步执行命令。立即返回任务ID，可用于检查状态、获取输出或取消命令。"
      "用于长时间运行的命令。"));
  // 28
  tools.push_back(row<&Service::GetCommandTask>(
      service,
      "get_command_task",
      kTasks, R("Get background task"),
      "Get detailed information about a specific asynchronous command task, including its status, "
      "output, start time, and duration."
      " / 获取特定异步命令任务的详细信息，包括状态、输出、开始时间和持续时间。"));
  // 29
  tools.push_back(row<&Service::CancelCommandTask>(
      service,
      "cancel_command_task",
      kTasks, D("Cancel background task", false),
      "Cancel a running asynchronous command task. The task will be terminated if it's still running."
      " / 取消正在运行的异步命令任务。如果任务仍在运行，将被终止。"));
  // 30
  tools.push_back(row<&Service::GetCommandHistory>(
      service,
      "get_command_history",
      kCommands, R("Get command history"),
      "Get the history of executed commands. Returns a list of previously executed commands with their "
      "results."
      " / 获取命令执行历史记录。返回之前执行的命令及其结果列表。"));
  // 31
  tools.push_back(row<&Service::ClearCommandHistory>(
      service,
      "clear_command_history",
      kCommands, D("Clear command history", false),
      "Clear all command execution history records. This action cannot be undone."
      " / 清空所有命令执行历史记录。此操作不可撤销。"));
  // 32
  tools.push_back(row<&Service::SetPermissionLevel>(
      service,
      "set_permission_level",
      kCommands, C("Set permission level"),
      "Set the command execution permission level. Higher levels allow more privileged operations. "
      "Level 0 is most restrictive, level 3 is least restrictive."
      " / 设置命令执行权限级别。级别越高允许的操作越多。级别0最严格，级别3最宽松。"));
  // 33
  tools.push_back(row<&Service::GetPermissionLevel>(
      service,
      "get_permission_level",
      kCommands, R("Get permission level"),
      "Get the current command execution permission level. Returns the current level (0-3) and its "
      "description, and what the kernel holds commands to: containment (landlock-abi-N or off), network (on or "
      "off at this level) and read (all, or system: only the system's trees and the sandbox)."
      " / 获取当前命令执行权限级别。返回当前级别（0-3）及其描述，以及内核对命令的限制。"));
  // 34
  tools.push_back(row<&Service::EditFile>(
      service,
      "edit_file",
      kFiles, D("Edit file", false),
      "Edit a file by replacing exact text: each edit's old_text must occur exactly once unless replace_all "
      "is set. Edits apply in order, all or nothing. Returns a unified diff of the change and the number of "
      "replacements; with dry_run nothing is written."
      " / 通过精确替换文本编辑文件：除非设置 replace_all，每处 old_text 必须恰好出现一次。"
      "编辑按顺序应用，要么全部成功，要么不做任何修改。返回变更的统一差异（unified diff）和替换次数；"
      "dry_run 时不写入文件。",
      "EDIT A FILE by exact text replacement, without sending the whole file back. Primary tool for changing "
      "part of an existing file: give old_text copied exactly from the file and its new_text; several edits "
      "apply in order, all or nothing. Returns a unified diff; dry_run previews it. Keywords: edit, replace, "
      "modify, patch, change lines, fix, rename."
      " / 通过精确文本替换编辑文件，无需发回整个文件。这是修改现有文件部分内容的主要工具。"
      "多个编辑按顺序应用，全部成功或全部不做。返回统一差异；dry_run 可预览。"
      "关键词：编辑、替换、修改、补丁、重命名。"));
  // 35
  tools.push_back(row<&Service::ReadMultipleFiles>(
      service,
      "read_multiple_files",
      kFiles, R("Read several files"),
      "Read several files in one call. Returns one entry per path in the order given, with the file's "
      "content or the error for that path; one failure does not fail the others."
      " / 一次读取多个文件。按给定顺序为每个路径返回一项：文件内容或该路径的错误；"
      "单个文件失败不影响其他文件。",
      "READ SEVERAL FILES at once. Returns each file's content, or its error, in the order asked; one "
      "unreadable file does not fail the call. Use for comparing files or loading the files a change "
      "touches. Keywords: read files, read many, batch read, open files."
      " / 一次读取多个文件。按请求顺序返回每个文件的内容或错误；单个文件无法读取不会使整个调用失败。"
      "关键词：读取多个文件、批量读取。"));
  // 36
  tools.push_back(row<&Service::DirectoryTree>(
      service,
      "directory_tree",
      kFiles, R("Directory tree"),
      "Show the entries below a directory as a nested tree of names, types, sizes and children, down "
      "to a depth (default 3), leaving out entries that match exclude patterns. Symbolic links are "
      "shown, never followed."
      " / 以嵌套树的形式显示目录下的条目（名称、类型、大小和子项），深度默认为 3，"
      "可用排除模式跳过条目。符号链接只显示，不跟随。",
      "SHOW A DIRECTORY TREE: nested entries with name, type, size and children, several levels in "
      "one call. Use for seeing a project's structure before reading files. Keywords: tree, "
      "structure, folders, project layout, recursive list."
      " / 显示目录树：一次返回多层嵌套条目（名称、类型、大小、子项）。"
      "关键词：目录树、结构、文件夹、项目布局。"));
  // 37
  tools.push_back(row<&Service::SearchContent>(
      service,
      "search_content",
      kFiles, R("Search file contents"),
      "Search the contents of files for a pattern, under a directory or in one file. The pattern is an "
      "RE2 regular expression (Perl-like syntax without backreferences or lookaround, e.g. \\bfoo\\w*, "
      "(?i) for case-insensitive), or plain text with literal=true. Returns the matching lines with "
      "their line numbers and optional context lines, or only the matching files, or a count per file. "
      "Binary files and .git directories are skipped; include/exclude globs choose the files."
      " / 在目录下的文件或单个文件中搜索内容。模式为 RE2 正则表达式（类似 Perl 语法，不支持反向引用和环视），"
      "或设置 literal=true 按纯文本搜索。返回匹配的行及行号和可选的上下文行，或仅返回匹配的文件，或每个文件的匹配数。"
      "跳过二进制文件和 .git 目录；可用 include/exclude 通配符选择文件。",
      "SEARCH FILE CONTENTS (grep) for a pattern across a directory tree or in one file. Pattern syntax: "
      "RE2 regular expressions (Perl-like: \\d \\w \\b [a-z] (a|b) x* x+ x? x{n,m} ^ $, (?i) flag; no "
      "backreferences or lookaround), or plain text with literal=true. Output 'content' gives path, line "
      "number, text and context lines; 'files' only the matching paths; 'count' matches per file. Skips "
      "binary files and .git; include/exclude globs (*.py, src/**/*.ts) choose files. Use to find where "
      "a name is defined or used. Keywords: grep, search text, find in files, ripgrep, code search, regex."
      " / 在目录树或单个文件中搜索文件内容（grep）。模式语法：RE2 正则表达式（类似 Perl，不支持反向引用和环视），"
      "或设置 literal=true 按纯文本搜索。输出 'content' 返回路径、行号、文本和上下文行；'files' 仅返回匹配的路径；"
      "'count' 返回每个文件的匹配数。跳过二进制文件和 .git；include/exclude 通配符选择文件。"
      "关键词：搜索文本、文件内查找、代码搜索、正则。"));
  // 38
  tools.push_back(row<&Service::ReadTaskOutput>(
      service,
      "read_task_output",
      kTasks, R("Read background task output"),
      "Read the output of a background task while it runs (or after it ended), from byte offsets into its "
      "stdout and stderr: returns the new text, next_stdout_offset and next_stderr_offset to pass next time, "
      "the status, and exit_code once the task has finished. wait_seconds (0-60) waits until there is new "
      "output or the task ends. A task keeps the newest bytes of each stream; skipped_bytes tells how many "
      "were dropped before they were read. get_command_task shows the output only once the task has ended."
      " / 在后台任务运行期间（或结束后）按字节偏移读取其标准输出和标准错误：返回新输出、下次使用的 "
      "next_stdout_offset 和 next_stderr_offset、状态，任务结束后还返回 exit_code。wait_seconds（0-60）"
      "等待新输出或任务结束。任务保留每个流最新的字节；skipped_bytes 表示读取前已丢弃的字节数。",
      "READ LIVE OUTPUT of a background task started with execute_command_async, while it runs: follow a build, "
      "a test run or a server's log. Pass back next_stdout_offset and next_stderr_offset to get only what is "
      "new; wait_seconds (0-60) waits for new output or the end of the task instead of polling. exit_code "
      "appears once the task has finished. Keywords: tail, follow, watch, build progress, server log, live output."
      " / 读取后台任务的实时输出：跟踪构建、测试或服务器日志。传回 next_stdout_offset 和 "
      "next_stderr_offset 只获取新输出；wait_seconds（0-60）等待新输出或任务结束。"
      "关键词：跟踪输出、实时日志、构建进度。"));
  // 39
  tools.push_back(row<&Service::WriteTaskInput>(
      service,
      "write_task_input",
      kTasks, C("Write to background task input"),
      "Write to the standard input of a background task started with interactive set to true "
      "(execute_command_async). The input is written as is (end a line with a newline); close set to true "
      "closes the standard input afterwards, and an empty input with close only closes it. A write the task "
      "does not read within 5 seconds fails and says how many bytes went in. Programs that buffer their "
      "output when it is a pipe need to be told not to, e.g. python3 -u -i -q for a Python session."
      " / 向以 interactive 为 true 启动的后台任务的标准输入写入内容（原样写入，一行需以换行结尾）；"
      "close 为 true 时写入后关闭标准输入，空输入加 close 仅关闭。任务 5 秒内未读取则写入失败，"
      "并说明已写入的字节数。输出到管道时会缓冲的程序需关闭缓冲，例如 Python 会话用 python3 -u -i -q。",
      "ANSWER A RUNNING PROGRAM: write to the standard input of a background task started with interactive set "
      "to true, e.g. a prompt, a REPL (python3 -u -i -q, where -u keeps its answers from waiting in a buffer) or "
      "a server's console; read the answer with read_task_output. The input is written as is, so end a line "
      "with a newline; close set to true sends end of file. Keywords: stdin, answer prompt, interactive, repl."
      " / 回应运行中的程序：向以 interactive 为 true 启动的后台任务的标准输入写入内容，"
      "例如回答提示、驱动 REPL（python3 -u -i -q）；用 read_task_output 读取回应。"
      "关键词：标准输入、交互、回答提示。"));
  // clang-format on
  return tools;
}

}  // namespace harborvault::tools
