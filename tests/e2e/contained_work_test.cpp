// Everyday work still succeeds contained, at the server's defaults: building and running a C
// program, a Python script that writes files with several processes, a git repository, a package
// installed from a local wheel, and an interactive interpreter driven as a background task.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/e2e_util.hpp"
#include "e2e/transports.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Drives ordinary developer tools through the server's command tools over a stdio connection.
// shell wraps a script as the JSON arguments for sh -c, run in the sandbox root with a timeout of
// 120; the first test sends each script that way and wants both success and an expected text. The
// second starts Python as a background task, writes one line to it, polls its output and cancels
// it, using the task id from the first reply throughout.
std::string shell(const std::string& script) {
  bj::object a{{"command", "sh"}, {"args", bj::array{"-c", script.c_str()}}, {"work_dir", "."}, {"timeout", 120}};
  return bj::serialize(a);
}

TEST(ContainedWork, EverydayCommandsSucceed) {
  testutil::TempDir tmp;
  const fs::path box = tmp.path() / "box";
  fs::create_directories(box);
  StdioTransport t(box, {});
  // Set once for the connection; the execute_command calls below carry no level of their own.
  ASSERT_FALSE(t.Call("set_permission_level", R"({"level":2})").failed);

  struct Case {
    const char* name;
    std::string script;
    const char* expect;  // in stdout
  };
  // Steps are joined with && so that a failed one stops the script. The Python row expects
  // 0+1+4+9+16+25+36+49 = 140, and its cat fails unless a worker wrote part7.txt. The wheel is
  // assembled by hand and installed with --no-index, so no package index is needed. The last row
  // exits with 3 unless mktemp chose a path under /tmp/harborvault-.
  const Case cases[] = {
      {"make and gcc",
       "printf '#include <stdio.h>\\nint main(void){puts(\"built-and-ran\");return 0;}\\n' > hello.c && "
       "printf 'hello: hello.c\\n\\tcc -O1 -o hello hello.c\\n' > Makefile && make -s && ./hello",
       "built-and-ran"},
      {"python multiprocessing writing files",
       "python3 -c \"import multiprocessing as m\n"
       "def w(i):\n    open('part%d.txt' % i, 'w').write(str(i * i))\n    return i * i\n"
       "if __name__ == '__main__':\n    print('sum', sum(m.Pool(2).map(w, range(8))))\" && cat part7.txt",
       "sum 140"},
      {"git init, add, commit",
       "git init -q repo && cd repo && echo x > f && git add f && "
       "git -c user.name=t -c user.email=t@example.com commit -qm first && git log --oneline | wc -l",
       "1"},
      {"pip install of a local wheel into the sandbox",
       "mkdir -p whl/tinypkg whl/tinypkg-0.1.dist-info && echo 'VALUE = 42' > whl/tinypkg/__init__.py && "
       "printf 'Metadata-Version: 2.1\\nName: tinypkg\\nVersion: 0.1\\n' > whl/tinypkg-0.1.dist-info/METADATA && "
       "printf 'Wheel-Version: 1.0\\nGenerator: t\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n' > "
       "whl/tinypkg-0.1.dist-info/WHEEL && : > whl/tinypkg-0.1.dist-info/RECORD && "
       "(cd whl && python3 -m zipfile -c ../tinypkg-0.1-py3-none-any.whl tinypkg tinypkg-0.1.dist-info) && "
       // The interpreter itself, not a version manager's shim, which would write its own shims after
       // an install (outside the sandbox, so refused).
       "py=$(python3 -c 'import sys; print(sys.executable)') && "
       "\"$py\" -m pip install -q --no-index --target lib ./tinypkg-0.1-py3-none-any.whl && "
       "PYTHONPATH=lib python3 -c 'import tinypkg; print(\"value\", tinypkg.VALUE)'",
       "value 42"},
      {"temporary files",
       "f=$(mktemp) && echo tmp-ok > \"$f\" && cat \"$f\" && case \"$f\" in /tmp/harborvault-*) ;; *) exit 3;; esac",
       "tmp-ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = t.Call("execute_command", shell(c.script));
    ASSERT_TRUE(a.hasRecord) << a.message;
    // Success alone would miss a script that printed the wrong thing, and the text alone one that
    // failed after printing it.
    EXPECT_TRUE(a.record.at("success").as_bool()) << bj::serialize(a.record);
    EXPECT_NE(std::string(a.record.at("stdout").as_string()).find(c.expect), std::string::npos)
        << bj::serialize(a.record);
  }
}

// The -i flag keeps Python interactive although its input may not be a terminal, and -u stops it
// from holding output back in a buffer.
TEST(ContainedWork, AnInteractiveInterpreterAnswersAsATask) {
  testutil::TempDir tmp;
  const fs::path box = tmp.path() / "box";
  fs::create_directories(box);
  StdioTransport t(box, {});
  Answer started = t.Call("execute_command_async",
                          R"({"command":"python3","args":["-u","-i","-q"],"work_dir":".","interactive":true})");
  ASSERT_TRUE(started.hasRecord) << started.message;
  const std::string id(started.record.at("task_id").as_string());
  // Inside the raw string \n stays a JSON escape; the server decodes it to the newline that makes
  // Python run the line.
  Answer wrote = t.Call("write_task_input", R"({"task_id":")" + id + R"(","input":"print(6 * 7)\n"})");
  ASSERT_FALSE(wrote.failed) << wrote.message;
  std::string seen;
  // Up to 20 reads, each asking to wait one second, leave time for a slow interpreter start. The
  // input holds no 42, so merely echoing it would not end the loop.
  for (int i = 0; i < 20 && seen.find("42") == std::string::npos; ++i) {
    Answer out = t.Call("read_task_output", R"({"task_id":")" + id + R"(","wait_seconds":1})");
    ASSERT_TRUE(out.hasRecord) << out.message;
    // Each read replaces the last, so the answer must appear whole within one record.
    seen = bj::serialize(out.record);
  }
  EXPECT_NE(seen.find("42"), std::string::npos) << seen;
  // The interpreter would otherwise go on waiting for more input.
  t.Call("cancel_command_task", R"({"task_id":")" + id + R"("})");
}

}  // namespace
}  // namespace harborvault::e2e
