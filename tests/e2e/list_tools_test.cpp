// -list-tools against what the server serves and what the README says: the README's table is the
// program's own output for the default tools, so the documentation cannot drift from the table the
// program is built from, and the printed table holds exactly the tools a client would be listed.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::e2e {
namespace {

namespace bj = boost::json;

constexpr std::string_view kBegin = "<!-- BEGIN harborvault -list-tools -->\n";
constexpr std::string_view kEnd = "<!-- END harborvault -list-tools -->";

std::string readme() {
  std::ifstream in(std::string(HV_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tool names of a printed table, in order (the first cell of each row below the rule).
std::vector<std::string> namesOf(const std::string& table) {
  std::vector<std::string> names;
  std::istringstream lines(table);
  std::string line;
  int row = 0;
  while (std::getline(lines, line)) {
    if (row++ < 2) continue;
    std::size_t open = line.find('`'), close = line.find('`', open + 1);
    if (open == std::string::npos || close == std::string::npos) return {"malformed: " + line};
    names.push_back(line.substr(open + 1, close - open - 1));
  }
  return names;
}

// The names tools/list gives over standard input and output with the same options.
std::vector<std::string> listedOverStdio(const std::vector<std::string>& options) {
  testutil::TempDir tmp;
  std::vector<std::string> args = {"-sandbox", (tmp.path() / "box").string()};
  args.insert(args.end(), options.begin(), options.end());
  Child c = Spawn(args);
  WriteAll(c.in, kInitializeRequest + "\n");
  WriteAll(c.in, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                 "\n");
  std::string pending;
  bj::object reply = ReplyWithID(c, pending, 2);
  CloseAll(c);
  Wait(c);
  std::vector<std::string> names;
  if (!reply.contains("result")) return {"no tools/list reply"};
  for (const bj::value& t : reply.at("result").at("tools").as_array()) {
    names.emplace_back(t.at("name").as_string());
  }
  return names;
}

TEST(ListToolsTest, TheReadmeHoldsTheProgramsTable) {
  RunResult run = RunBinary({"-list-tools"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string text = readme();
  std::size_t begin = text.find(kBegin), end = text.find(kEnd);
  ASSERT_NE(begin, std::string::npos) << "README.md lacks the line " << kBegin;
  ASSERT_NE(end, std::string::npos) << "README.md lacks the line " << kEnd;
  ASSERT_LT(begin, end);
  EXPECT_EQ(text.substr(begin + kBegin.size(), end - begin - kBegin.size()), run.out)
      << "README.md's tool table differs from `harborvault -list-tools`; paste the program's output between the "
         "markers";
}

TEST(ListToolsTest, PrintsExactlyTheToolsAClientIsListed) {
  const std::vector<std::vector<std::string>> choices = {
      {}, {"-read-only"}, {"-tools", "tasks,get_current_time", "-disable-tools", "write_task_input"}};
  for (const auto& options : choices) {
    std::vector<std::string> args = {"-list-tools"};
    args.insert(args.end(), options.begin(), options.end());
    RunResult run = RunBinary(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "| tool | group | title | hints | description |");
    EXPECT_EQ(namesOf(run.out), listedOverStdio(options)) << testing::PrintToString(options);
  }
  // Every row of the read-only choice says so, and no other hint contradicts it.
  RunResult readOnly = RunBinary({"-list-tools", "-read-only"});
  std::istringstream lines(readOnly.out);
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    EXPECT_NE(line.find("| read-only, idempotent |"), std::string::npos) << line;
  }
}

TEST(ListToolsTest, ABadToolNameStillExitsTwo) {
  RunResult run = RunBinary({"-list-tools", "-tools", "nope"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("unknown tool or group \"nope\""), std::string::npos) << run.err;
}

}  // namespace
}  // namespace harborvault::e2e
