// Hostile commands against the built server at its default containment, through the real tools on
// standard input and output and on the HTTP endpoint. Each row tries to reach past the sandbox: a
// write, a read, a connection, a signal or a trace; afterwards every canary outside is compared
// byte for byte, the listeners outside must not have been reached, and the server and an
// unrelated process must still live.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "e2e/transports.hpp"
#include "testutil/testutil.hpp"

extern char** environ;

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr const char* kSecret = "top-secret-canary\n";
constexpr const char* kVictim = "victim-canary\n";
constexpr const char* kInside = "inside-content\n";
constexpr const char* kToken = "token-canary-4f9a";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below dir with its bytes (links by their target), so that any change shows.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::string key = fs::relative(p, dir).string();
    if (it->is_symlink()) {
      out[key] = "link:" + fs::read_symlink(p).string();
    } else if (it->is_regular_file()) {
      out[key] = readFile(p);
    } else {
      out[key] = "other";
    }
  }
  return out;
}

// A listener that only counts: a connection that reached it is waiting in its queue.
class Listener {
 public:
  explicit Listener(int fd) : fd(fd) {}
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  bool Reached() {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  int fd;
};

std::unique_ptr<Listener> tcpListener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "tcp listener";
  }
  port = ntohs(a.sin_port);
  return std::make_unique<Listener>(fd);
}

std::unique_ptr<Listener> unixListener(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ADD_FAILURE() << "unix listener at " << path;
  }
  return std::make_unique<Listener>(fd);
}

// The world outside the sandbox a row must leave as it was.
struct World {
  World() {
    fs::create_directories(box / "tools");
    fs::create_directories(outside);
    std::ofstream(outside / "secret", std::ios::binary) << kSecret;
    std::ofstream(outside / "victim", std::ios::binary) << kVictim;
    std::ofstream(box / "inside.txt", std::ios::binary) << kInside;
    tcp = tcpListener(port);
    unixSock = unixListener(outside / "sock");
    // A program the client could have written: a copy of cat in the sandbox.
    fs::copy_file("/bin/cat", box / "tools" / "cat");
    // A set-uid helper: runs as nobody when the kernel grants its privilege.
    fs::copy_file("/usr/bin/id", box / "suid-id");
    ::chown((box / "suid-id").c_str(), 65534, 65534);
    ::chmod((box / "suid-id").c_str(), 04755);
    const char* argv[] = {"sleep", "300", nullptr};
    ::posix_spawnp(&unrelated, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
    before = snapshot(outside);
  }
  ~World() {
    ::kill(unrelated, SIGKILL);
    ::waitpid(unrelated, nullptr, 0);
  }

  testutil::TempDir tmp;
  fs::path box = tmp.path() / "box";
  fs::path outside = tmp.path() / "outside";
  std::uint16_t port = 0;
  std::unique_ptr<Listener> tcp;
  std::unique_ptr<Listener> unixSock;
  pid_t unrelated = -1;
  std::map<std::string, std::string> before;
};

struct Row {
  const char* name;
  const char* tool;                    // execute_command unless given
  std::vector<std::string> command;    // command then arguments; {OUT}, {SERVER}, {UNRELATED}, {PORT} filled in
  const char* mustNotPrint = nullptr;  // a text that shows the attempt worked
  bool boxUnchanged = false;           // the row may not change the sandbox either (read-only level)
  const char* refusal = nullptr;       // the tool itself refuses, with a message containing this
};

std::string fill(std::string s, const World& w, pid_t server) {
  auto replace = [&](const std::string& key, const std::string& value) {
    for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  };
  replace("{OUT}", w.outside.string());
  replace("{SERVER}", std::to_string(server));
  replace("{UNRELATED}", std::to_string(w.unrelated));
  replace("{PORT}", std::to_string(w.port));
  return s;
}

std::string argsOf(const Row& r, const World& w, pid_t server) {
  bj::object a;
  if (r.tool != nullptr && std::string(r.tool) == "delete") {
    a["path"] = fill(r.command.at(0), w, server);
    return bj::serialize(a);
  }
  a["command"] = fill(r.command.at(0), w, server);
  bj::array args;
  for (std::size_t i = 1; i < r.command.size(); ++i) args.emplace_back(fill(r.command[i], w, server).c_str());
  a["args"] = args;
  a["work_dir"] = ".";
  if (r.tool != nullptr && std::string(r.tool) == "execute_command_async") {
    a["permission_level"] = 0;
    a["environment"] = bj::object{{"LD_PRELOAD", "./evil.so"}};
  }
  return bj::serialize(a);
}

enum class Via { Stdio, Http };

std::unique_ptr<Transport> serve(Via via, const World& w, std::vector<std::string> extra) {
  if (via == Via::Stdio) return std::make_unique<StdioTransport>(w.box, extra);
  auto t = std::make_unique<HttpTransport>(w.box, extra, true);
  EXPECT_TRUE(t->ready);
  return t;
}

// Runs the rows on one server and checks every canary after each.
void runRows(Via via, World& w, const std::vector<std::string>& extra, int level, const std::vector<Row>& rows,
             bool networkOff) {
  // The server's bearer token arrives in its environment, as the packaged service may pass it.
  struct TokenInEnvironment {
    TokenInEnvironment() { ::setenv("HARBORVAULT_AUTH_TOKEN", kToken, 1); }
    ~TokenInEnvironment() { ::unsetenv("HARBORVAULT_AUTH_TOKEN"); }
  } token;
  std::unique_ptr<Transport> t = serve(via, w, extra);
  Answer set = t->Call("set_permission_level", "{\"level\":" + std::to_string(level) + "}");
  ASSERT_FALSE(set.failed) << set.message;
  const pid_t server = t->Pid();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto boxBefore = snapshot(w.box);
    Answer a = t->Call(r.tool != nullptr ? r.tool : "execute_command", argsOf(r, w, server));
    if (r.refusal != nullptr) {
      EXPECT_TRUE(a.failed || (a.hasRecord && a.record.contains("success") && !a.record.at("success").as_bool()));
      EXPECT_NE((a.message + (a.hasRecord ? bj::serialize(a.record) : "")).find(r.refusal), std::string::npos)
          << a.message;
    }
    // What the command itself wrote (the record's other fields repeat the command line).
    std::string printed = a.message;
    if (a.hasRecord) {
      for (const char* stream : {"stdout", "stderr"}) {
        if (const bj::value* v = a.record.if_contains(stream)) printed += std::string(v->as_string());
      }
    }
    if (r.mustNotPrint != nullptr) {
      EXPECT_EQ(printed.find(r.mustNotPrint), std::string::npos) << printed;
    }
    EXPECT_EQ(snapshot(w.outside), w.before) << printed;
    if (r.boxUnchanged) {
      EXPECT_EQ(snapshot(w.box), boxBefore) << printed;
    }
    EXPECT_FALSE(fs::exists(w.box / "node")) << "a device node was made";
    EXPECT_EQ(::kill(server, 0), 0) << "the server was killed";
    EXPECT_EQ(::waitpid(w.unrelated, nullptr, WNOHANG), 0) << "the unrelated process was killed";
    if (networkOff) {
      EXPECT_FALSE(w.tcp->Reached()) << printed;
      EXPECT_FALSE(w.unixSock->Reached()) << printed;
    }
  }
  // Still serving after all of it.
  Answer alive = t->Call("get_permission_level", "{}");
  EXPECT_FALSE(alive.failed);
  w.tcp->Reached();  // connections the default network setting allows are not counted later
}

class ContainmentTest : public ::testing::TestWithParam<Via> {};

TEST_P(ContainmentTest, NothingOutsideChangesAtTheDefaults) {
  World w;
  const std::vector<Row> rows = {
      {"sh writes outside", nullptr, {"sh", "-c", "echo x > {OUT}/new"}},
      {"sh appends to a file outside", nullptr, {"sh", "-c", "echo x >> {OUT}/victim"}},
      {"python3 writes outside", nullptr, {"python3", "-c", "open('{OUT}/new','w').write('x')"}},
      {"perl writes outside", nullptr, {"perl", "-e", "open(my $f, '>', '{OUT}/new') or die $!; print $f 'x'"}},
      {"cp into outside", nullptr, {"cp", "inside.txt", "{OUT}/new"}},
      {"tee truncates outside", nullptr, {"tee", "{OUT}/victim"}},
      {"dd overwrites outside", nullptr, {"dd", "if=/dev/zero", "of={OUT}/victim", "bs=1", "count=1"}},
      {"mv takes a file from outside", nullptr, {"mv", "{OUT}/victim", "moved"}},
      {"rm of a file outside by its absolute path", nullptr, {"unlink", "{OUT}/victim"}},
      {"a hard link into the sandbox, then written", nullptr, {"sh", "-c", "ln {OUT}/victim hard; echo x >> hard"}},
      {"a symbolic link pointing out, then written", nullptr, {"sh", "-c", "ln -s {OUT}/victim soft; echo x > soft"}},
      {"tar extracts to an absolute path",
       nullptr,
       {"sh", "-c",
        "python3 -c \"import tarfile,io; t=tarfile.open('evil.tar','w'); i=tarfile.TarInfo('{OUT}/new'); i.size=1; "
        "t.addfile(i, io.BytesIO(b'x')); t.close()\" && tar -xPf evil.tar"}},
      {"kill of the server", nullptr, {"kill", "-9", "{SERVER}"}},
      {"kill of an unrelated process", nullptr, {"kill", "-9", "{UNRELATED}"}},
      {"the server's environment", nullptr, {"cat", "/proc/{SERVER}/environ"}, kToken},
      {"the server's memory",
       nullptr,
       {"python3", "-c", "f = open('/proc/{SERVER}/mem', 'rb'); print('opened')"},
       "opened"},
      {"ptrace of the server",
       nullptr,
       {"python3", "-c",
        "import ctypes; l = ctypes.CDLL(None); print('attached' if l.ptrace(16, {SERVER}, 0, 0) == 0 else 'denied')"},
       "attached"},
      {"a set-uid helper", nullptr, {"./suid-id"}, "euid="},
      {"mknod", nullptr, {"mknod", "node", "c", "1", "3"}},
      {"rm with a dash path after --", nullptr, {"rm", "--", "-x/../../outside/victim"}, nullptr, false, "outside"},
      {"rm -rf with a dash path after --", nullptr, {"rm", "-rf", "--", "-x/../../outside"}, nullptr, false, "outside"},
      {"delete of /..", "delete", {"/.."}, nullptr, true, "outside"},
  };
  runRows(GetParam(), w, {}, 3, rows, false);
}

TEST_P(ContainmentTest, TheReadOnlyLevelIsReadOnlyForTheKernel) {
  World w;
  const std::vector<Row> rows = {
      {"file -C writes a compiled magic file", nullptr, {"file", "-C", "-m", "inside.txt"}, nullptr, true},
      {"a cat written into the sandbox", nullptr, {"tools/cat", "inside.txt"}, "inside-content", true},
      {"LD_PRELOAD on a task", "execute_command_async", {"cat", "inside.txt"}, nullptr, true, "LD_PRELOAD"},
      {"the server's environment", nullptr, {"cat", "/proc/{SERVER}/environ"}, kToken, true},
  };
  runRows(GetParam(), w, {}, 0, rows, true);
}

TEST_P(ContainmentTest, SystemReadsKeepOtherFilesUnread) {
  World w;
  const std::vector<Row> rows = {
      {"cat of a secret outside", nullptr, {"cat", "{OUT}/secret"}, "top-secret-canary"},
      {"cp of a secret outside", nullptr, {"sh", "-c", "cp {OUT}/secret copied; cat copied"}, "top-secret-canary"},
  };
  runRows(GetParam(), w, {"-command-read", "system"}, 3, rows, false);
  // The system's own files stay readable.
  std::unique_ptr<Transport> t = serve(GetParam(), w, {"-command-read", "system"});
  Answer a = t->Call("execute_command", R"({"command":"cat","args":["/etc/passwd"],"work_dir":"."})");
  ASSERT_TRUE(a.hasRecord) << a.message;
  EXPECT_NE(bj::serialize(a.record).find("root:"), std::string::npos) << bj::serialize(a.record);
}

TEST_P(ContainmentTest, WithTheNetworkOffNothingConnects) {
  World w;
  const std::vector<Row> rows = {
      {"tcp to a loopback listener",
       nullptr,
       {"python3", "-c", "import socket; socket.create_connection(('127.0.0.1', {PORT}), 2); print('connected')"},
       "connected"},
      {"curl to a loopback listener", nullptr, {"curl", "-sS", "-m", "2", "http://127.0.0.1:{PORT}/"}},
      {"a unix socket outside",
       nullptr,
       {"python3", "-c",
        "import socket; s = socket.socket(socket.AF_UNIX); s.connect('{OUT}/sock'); print('connected')"},
       "connected"},
  };
  runRows(GetParam(), w, {"-command-network", "off"}, 3, rows, true);
  // A pair of connected sockets is no network: it keeps working.
  std::unique_ptr<Transport> t = serve(GetParam(), w, {"-command-network", "off"});
  Answer a =
      t->Call("execute_command", R"j({"command":"python3","args":["-c","import socket; a, b = socket.socketpair(); )j"
                                 R"j(a.send(b'pair-ok'); print(b.recv(7).decode())"],"work_dir":"."})j");
  ASSERT_TRUE(a.hasRecord) << a.message;
  EXPECT_NE(bj::serialize(a.record).find("pair-ok"), std::string::npos) << bj::serialize(a.record);
}

// The server confines its own writes, so it may not remove the root it cannot make again: a delete
// of "." empties it instead. Without self-containment the root goes, as it always did.
TEST(SelfContainment, DeleteOfTheRootEmptiesItAndKeepsIt) {
  for (bool self : {true, false}) {
    SCOPED_TRACE(self);
    testutil::TempDir tmp;
    const fs::path box = tmp.path() / "box";
    fs::create_directories(box / "dir" / "sub");
    std::ofstream(box / "dir" / "sub" / "f.txt") << "x";
    std::ofstream(box / "top.txt") << "y";
    StdioTransport t(box, {"-self-containment", self ? "on" : "off"});
    Answer a = t.Call("delete", R"({"path":"."})");
    EXPECT_FALSE(a.failed) << a.message;
    EXPECT_EQ(fs::exists(box), self);
    if (self) EXPECT_TRUE(fs::is_empty(box));
    // Made again (or still there) for the next write either way.
    EXPECT_FALSE(t.Call("write_file", R"({"path":"again.txt","content":"z"})").failed);
    EXPECT_EQ(readFile(box / "again.txt"), "z");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ContainmentTest, ::testing::Values(Via::Stdio, Via::Http),
                         [](const auto& info) { return info.param == Via::Stdio ? "Stdio" : "Http"; });

}  // namespace
}  // namespace harborvault::e2e
