// Watching and feeding background tasks: the kept output (newest bytes, offsets that count every
// byte, cuts on character edges), read_task_output against real running children with its wait,
// and write_task_input to interactive ones (a Python session, refusals, a reader that stalls).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "sandbox/commands/task_output.hpp"
#include "sandbox/service.hpp"
#include "testutil/testutil.hpp"

namespace harborvault::sandbox::commands {
namespace {

using namespace std::chrono_literals;
using testutil::SandboxTest;
using testutil::WaitFor;
namespace fs = std::filesystem;

// The byte widths matter: the offsets and byte counts expected below are worked out from é taking
// two bytes and € three.
const std::string kE = "\xC3\xA9";         // é, two bytes
const std::string kEuro = "\xE2\x82\xAC";  // €, three bytes

// Builds the text `seq 1 n` prints, so a real task's output can be compared byte for byte. For n =
// 10000 that is 18 + 270 + 3600 + 45000 + 6 = 48894 bytes; n below 1 gives an empty string.
std::string seqOutput(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

// Checks the buffer against a plain model: `all` holds the whole stream, and its last min(keep,
// size) bytes are what Read must return. The fixed seed makes a failing round repeatable.
TEST(TaskOutputTest, KeepsTheNewestBytesAndCountsEveryOne) {
  // Random chunk sizes around the bound, from a fresh start each round (the first chunk may already
  // be longer than the bound): the kept bytes are always the stream's last ones.
  std::mt19937 rng(7);
  for (std::size_t keep : {1u, 7u, 64u}) {
    for (int round = 0; round < 40; ++round) {
      TaskOutput out(keep);
      std::string all;
      for (int i = 0; i < 12; ++i) {
        // Lengths run from 0 to 2 * keep + 1, so empty chunks and chunks longer than the whole
        // bound both occur. With keep 1 that is 0 to 3 bytes.
        std::string chunk(rng() % (2 * keep + 2), '\0');
        for (char& c : chunk) c = static_cast<char>('a' + rng() % 26);
        out.Append(TaskStream::Stdout, chunk);
        all += chunk;
        // A round writes at most 12 * 129 = 1548 bytes, so the 1 MiB limit never cuts the reply
        // and only the bound on kept bytes is tested.
        OutputSlice got = out.Read(TaskStream::Stdout, 0, 1 << 20);
        // The min keeps the subtraction below from wrapping while the stream is still short. With
        // keep 7 and 10 bytes written, 7 are kept, 3 are skipped and next is 10.
        const std::size_t kept = std::min(keep, all.size());
        ASSERT_EQ(got.text, all.substr(all.size() - kept)) << "keep " << keep << " round " << round << " step " << i;
        ASSERT_EQ(got.skipped, all.size() - kept);
        ASSERT_EQ(got.next, all.size());
      }
      EXPECT_EQ(out.KeptBytes(), std::min(keep, all.size()));
      EXPECT_EQ(out.Read(TaskStream::Stderr, 0, 100).next, 0u);  // the other stream is its own
    }
  }
}

TEST(TaskOutputTest, ReadsFromOffsets) {
  const std::string written = "0123456789abcdefghij";  // 20 bytes, 10 kept: "abcdefghij"
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t maxBytes;
    std::string text;
    // The offset to pass to the following read. It counts from the start of the stream, dropped
    // bytes included: a read at 12 of 4 bytes gives 16.
    std::uint64_t next;
    // Bytes between the asked offset and the oldest kept one, lost to this reader. Asking for 3
    // when the oldest kept byte is at 10 gives 7.
    std::uint64_t skipped;
    // True when max_bytes left kept bytes unread, so the reader should ask again from next.
    bool more;
  };
  const Case cases[] = {
      {"before what is kept resumes at the oldest kept byte", 3, 100, "abcdefghij", 20, 7, false},
      {"the oldest kept byte", 10, 100, "abcdefghij", 20, 0, false},
      {"inside, cut at max_bytes", 12, 4, "cdef", 16, 0, true},
      {"before what is kept, cut at max_bytes", 0, 4, "abcd", 14, 10, true},
      {"at the end", 20, 100, "", 20, 0, false},
      {"past the end gives the end", 500, 100, "", 20, 0, false},
  };
  TaskOutput out(10);
  out.Append(TaskStream::Stderr, written);
  // The cases share one buffer, so they also need Read to leave the kept bytes in place: later
  // cases read the same ones again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputSlice got = out.Read(TaskStream::Stderr, c.offset, c.maxBytes);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.next, c.next);
    EXPECT_EQ(got.skipped, c.skipped);
    EXPECT_EQ(got.more, c.more);
  }
}

TEST(TaskOutputTest, CutsNeverSplitACharacter) {
  struct Case {
    const char* name;
    std::string written;
    std::size_t keep;
    // Whether Finish is called before the read. Until then a cut-off character at the end is held
    // back, since its remaining bytes may still come; afterwards they cannot, so the partial bytes
    // are handed out.
    bool finished;
    std::uint64_t offset;
    // An upper limit, not an exact size. In the first case 5 bytes would take only the first half
    // of the é at 4..5, so the read stops after 4.
    std::size_t maxBytes;
    std::string text;
    // Includes the tail of a character whose start was dropped. Keeping 5 of the 6 bytes of "é€x"
    // drops one, and the é's leftover byte is skipped too, making 2.
    std::uint64_t skipped;
  };
  const Case cases[] = {
      // "a" then "€" at 1..3, "é" at 4..5: 4 bytes would end inside the é.
      {"max_bytes inside a character", "a" + kEuro + kE, 100, false, 0, 5, "a" + kEuro, 0},
      {"max_bytes on an edge", "a" + kEuro + kE, 100, false, 0, 4, "a" + kEuro, 0},
      {"a character still being written waits", "ab" + kEuro.substr(0, 2), 100, false, 0, 100, "ab", 0},
      {"a finished stream hands out what there is", "ab" + kEuro.substr(0, 2), 100, true, 0, 100,
       "ab" + kEuro.substr(0, 2), 0},
      // 5 kept of "é€x" (6 bytes): the kept start is the é's second byte, dropped with the rest.
      {"the oldest kept byte inside a character", kE + kEuro + "x", 5, true, 0, 100, kEuro + "x", 2},
      {"invalid bytes are never held back", "ab\xFF\xFE", 100, false, 0, 100, "ab\xFF\xFE", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskOutput out(c.keep);
    out.Append(TaskStream::Stdout, c.written);
    if (c.finished) out.Finish();
    OutputSlice got = out.Read(TaskStream::Stdout, c.offset, c.maxBytes);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.skipped, c.skipped);
    // No byte may go unaccounted for. For "é€x" that is 0 + 2 + 4 = 6; for the held-back € it is 0
    // + 0 + 2 = 2, so the next read starts at the first byte of the unfinished character.
    EXPECT_EQ(got.next, c.offset + c.skipped + c.text.size());
  }
}

TEST(TaskOutputTest, TextSaysHowManyBytesWereDropped) {
  TaskOutput whole(100);
  whole.Append(TaskStream::Stdout, "all of it\n");
  EXPECT_EQ(whole.Text(TaskStream::Stdout), "all of it\n");

  TaskOutput cut(3);
  // 10 bytes are written and 3 kept. The 7 dropped ones plus the é's orphaned second byte give the
  // 8 in the marker.
  cut.Append(TaskStream::Stdout, "abcdef" + kE + "gh");  // kept: the é's second byte, then "gh"
  EXPECT_EQ(cut.Text(TaskStream::Stdout), "... [8 earlier bytes dropped] ...\ngh");
  // Drop releases the kept bytes but not the count: a read from 0 afterwards still reports the 10
  // written bytes as skipped.
  cut.Drop();
  EXPECT_EQ(cut.Text(TaskStream::Stdout), "");
  EXPECT_EQ(cut.KeptBytes(), 0u);
  EXPECT_EQ(cut.Read(TaskStream::Stdout, 0, 100).skipped, 10u);
}

// Runs real child processes through the service and follows them by task id. The start and read
// helpers record a failure themselves and return an empty value, because gtest's ASSERT macros
// work only in functions returning void; write hands back the raw Result so tests can examine
// refusals.
class LiveTaskTest : public SandboxTest {
 protected:
  std::string start(std::string program, std::vector<std::string> args, bool interactive = false,
                    std::int64_t timeout = 0) {
    ExecuteCommandAsyncRequest req;
    req.Command = std::move(program);
    req.Args = std::move(args);
    req.Interactive = interactive;
    req.Timeout = timeout;
    Result<ExecuteCommandAsyncResponse> got = service->ExecuteCommandAsync(req);
    if (!got.ok()) {
      ADD_FAILURE() << got.error().message();
      return "";
    }
    return got->TaskID;
  }
  ReadTaskOutputResponse read(const std::string& id, std::int64_t outOffset, std::int64_t errOffset,
                              std::int64_t wait = 0, std::int64_t maxBytes = 65536) {
    Result<ReadTaskOutputResponse> got = service->ReadTaskOutput({.TaskID = id,
                                                                  .StdoutOffset = outOffset,
                                                                  .StderrOffset = errOffset,
                                                                  .WaitSeconds = wait,
                                                                  .MaxBytes = maxBytes});
    if (!got.ok()) {
      ADD_FAILURE() << got.error().message();
      return {};
    }
    return std::move(got).value();
  }
  // Reads stdout from offset with waits until it holds want (or 20 s pass); returns all it read.
  std::string readUntil(const std::string& id, std::int64_t& offset, const std::string& want) {
    std::string seen;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    // The time limit is checked only between reads, so the loop can overrun it by one 5 s wait. On
    // timeout the caller gets what was seen so far and its own comparison fails.
    while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < limit) {
      ReadTaskOutputResponse got = read(id, offset, 0, 5);
      seen += got.Stdout;
      // The caller's offset moves along, so a later call continues where this one stopped and sees
      // no text twice.
      offset = got.NextStdoutOffset;
      // A task that has ended writes nothing more; this reply's text was already added above.
      if (got.ExitCode) break;
    }
    return seen;
  }
  Result<WriteTaskInputResponse> write(const std::string& id, std::string input, bool close = false) {
    return service->WriteTaskInput({.TaskID = id, .Input = std::move(input), .Close = close});
  }
  // The stream is a temporary, so the file is closed by the end of the statement. The scripts only
  // test that the name exists, relative to their working directory.
  void touch(const char* name) { std::ofstream(root / name) << "go"; }
  // The exit code, not the status, marks the end, so this also serves for failed, cancelled and
  // timed-out tasks.
  bool over(const std::string& id) { return read(id, 0, 0).ExitCode.has_value(); }
};

// Waits for the file named $1 to appear: the test decides when the script goes on.
constexpr const char* kWaitFor = "until [ -e \"$1\" ]; do sleep 0.01; done";

TEST_F(LiveTaskTest, OutputIsReadInPiecesWhileTheTaskRuns) {
  // The argument after the script becomes $0. Inside the function w, $1 is w's own argument, so
  // go1 and go2 are two separate gates.
  const std::string id = start(
      "/bin/sh",
      {"-c", std::string("echo one; echo oops >&2; w() { ") + kWaitFor + "; }; w go1; echo two; w go2; echo three",
       "sh"});
  std::int64_t out = 0;
  EXPECT_EQ(readUntil(id, out, "one\n"), "one\n");
  ReadTaskOutputResponse first = read(id, out, 0);
  EXPECT_EQ(first.Status, kTaskRunning);
  EXPECT_FALSE(first.ExitCode.has_value());
  EXPECT_EQ(first.Stdout, "");
  EXPECT_EQ(first.NextStdoutOffset, 4);
  // The two streams arrive separately, so having seen "one" does not mean "oops" is there yet;
  // hence the polling.
  ASSERT_TRUE(WaitFor([&] { return read(id, out, 0).Stderr == "oops\n"; }));
  EXPECT_EQ(read(id, out, 0).NextStderrOffset, 5);
  // get_command_task still shows output only once the task has ended.
  EXPECT_EQ(service->GetCommandTask({id})->Task->Stdout, "");

  touch("go1");
  EXPECT_EQ(readUntil(id, out, "two\n"), "two\n");
  EXPECT_EQ(out, 8);
  touch("go2");
  EXPECT_EQ(readUntil(id, out, "three\n"), "three\n");
  ASSERT_TRUE(WaitFor([&] { return over(id); }));
  // Each stream has its own offset: stdout is read again from the start although it was already
  // read, while stderr starts after the 5 bytes of "oops\n" and gives nothing.
  ReadTaskOutputResponse last = read(id, 0, 5);
  EXPECT_EQ(last.Stdout, "one\ntwo\nthree\n");
  EXPECT_EQ(last.Stderr, "");
  EXPECT_EQ(last.Status, kTaskCompleted);
  EXPECT_EQ(last.ExitCode, 0);
  EXPECT_FALSE(last.Truncated);
  EXPECT_EQ(service->GetCommandTask({id})->Task->Stdout, "one\ntwo\nthree\n");
}

TEST_F(LiveTaskTest, WaitReturnsOnNewOutputOnTheEndOrWhenItsTimeIsUp) {
  struct Case {
    const char* name;
    std::string after;  // what the script does once go exists
    bool wantExit;
  };
  const Case cases[] = {
      {"new output", "echo late; exec sleep 30", false},
      {"new output on stderr only", "echo late >&2; exec sleep 30", false},
      {"the task ends without output", "exit 3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A go file left by the previous case would let the script run on at once, and the check that
    // the read is still waiting would fail.
    fs::remove(root / "go");
    const std::string id = start("/bin/sh", {"-c", std::string(kWaitFor) + "; " + c.after, "sh", "go"});
    const auto began = std::chrono::steady_clock::now();
    // The read blocks, so it runs on its own thread while this one creates go. Capturing by
    // reference works because the future's destructor joins the thread before id goes out of
    // scope.
    auto waiting = std::async(std::launch::async, [&] { return read(id, 0, 0, 60); });
    // Nothing yet: the wait is still waiting.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    touch("go");
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // well before the 60 s it could wait
    ReadTaskOutputResponse got = waiting.get();
    // Joining the streams lets one check serve both output cases, whichever stream "late" was
    // written to.
    EXPECT_EQ(got.Stdout + got.Stderr, c.wantExit ? "" : "late\n");
    EXPECT_EQ(got.ExitCode.has_value(), c.wantExit);
    if (c.wantExit) {
      EXPECT_EQ(got.Status, kTaskFailed);
      EXPECT_EQ(got.ExitCode, 3);
    } else {
      EXPECT_TRUE(service->CancelCommandTask({id}).ok());
    }
  }

  // Nothing happens: the call answers when wait_seconds are up, with nothing new.
  const std::string quiet = start("sleep", {"30"});
  const auto began = std::chrono::steady_clock::now();
  ReadTaskOutputResponse got = read(quiet, 0, 0, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(got.Status, kTaskRunning);
  EXPECT_EQ(got.Stdout + got.Stderr, "");
  EXPECT_FALSE(got.ExitCode.has_value());
  EXPECT_TRUE(service->CancelCommandTask({quiet}).ok());
}

// A call that is cancelled and one that runs out of time must give different errors, and neither
// may end the task: the same id is read again and finally cancelled with success.
TEST_F(LiveTaskTest, WaitEndsWithTheCallsCancelOrDeadline) {
  const std::string id = start("sleep", {"30"});
  ASSERT_FALSE(id.empty());
  CallContext cancelled;
  auto waiting = std::async(std::launch::async,
                            [&] { return service->ReadTaskOutput({.TaskID = id, .WaitSeconds = 60}, cancelled); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  cancelled.Cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  Result<ReadTaskOutputResponse> stopped = waiting.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(ErrCanceled()));

  Result<ReadTaskOutputResponse> late =
      service->ReadTaskOutput({.TaskID = id, .WaitSeconds = 60}, CallContext::WithTimeout(300ms));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(service->CancelCommandTask({id}).ok());
}

TEST_F(LiveTaskTest, OffsetsBeforeAndPastWhatIsKept) {
  // The small reply bound makes the finished task's output, 48894 bytes, far larger than the 1000
  // that stay readable.
  service->SetCommandLimits({.maxRunningTasks = 64, .taskOutputBudget = 1 << 20, .replyOutputBytes = 1000});
  const std::string all = seqOutput(10000);
  const std::string id = start("seq", {"1", "10000"});
  ASSERT_TRUE(WaitFor([&] { return over(id); }));
  const auto total = static_cast<std::int64_t>(all.size());

  ReadTaskOutputResponse early = read(id, 0, 0);
  EXPECT_EQ(early.Stdout, all.substr(all.size() - 1000));
  EXPECT_EQ(early.SkippedBytes, total - 1000);
  EXPECT_EQ(early.NextStdoutOffset, total);

  // Offset 100 was dropped long ago, so reading resumes at the oldest kept byte, 47894. Taking 300
  // bytes ends at 48194, which is total - 700.
  ReadTaskOutputResponse pieces = read(id, 100, 0, 0, 300);
  EXPECT_EQ(pieces.Stdout, all.substr(all.size() - 1000, 300));
  EXPECT_TRUE(pieces.Truncated);
  EXPECT_EQ(pieces.NextStdoutOffset, total - 700);

  // Both offsets lie past their stream's end and are pulled back to it: stdout to total, the empty
  // stderr from 7 to 0. Nothing counts as skipped.
  ReadTaskOutputResponse past = read(id, total + 50, 7);
  EXPECT_EQ(past.Stdout, "");
  EXPECT_EQ(past.NextStdoutOffset, total);
  EXPECT_EQ(past.NextStderrOffset, 0);
  EXPECT_EQ(past.SkippedBytes, 0);
  EXPECT_FALSE(past.Truncated);

  const std::string shown = service->GetCommandTask({id})->Task->Stdout;
  EXPECT_EQ(shown,
            "... [" + std::to_string(total - 1000) + " earlier bytes dropped] ...\n" + all.substr(all.size() - 1000));
}

TEST_F(LiveTaskTest, AnInteractivePythonSessionAnswers) {
  // -u: answers are written at once, not held while stdout is a pipe; -q: no banner.
  const std::string id = start("python3", {"-u", "-i", "-q"}, true);
  ASSERT_FALSE(id.empty());
  Result<WriteTaskInputResponse> wrote = write(id, "print(6*7)\n");
  ASSERT_TRUE(wrote.ok()) << wrote.error().message();
  EXPECT_EQ(wrote->BytesWritten, 11);
  EXPECT_FALSE(wrote->InputClosed);
  std::int64_t out = 0;
  // The exact match requires that stdout carries only the answer, with no prompt mixed in.
  EXPECT_EQ(readUntil(id, out, "42\n"), "42\n");
  ASSERT_TRUE(write(id, "print('second')\n").ok());
  EXPECT_EQ(readUntil(id, out, "second\n"), "second\n");

  // Empty input is accepted here because close is set. The interpreter then reaches the end of its
  // input and exits normally.
  Result<WriteTaskInputResponse> closed = write(id, "", true);
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  EXPECT_TRUE(closed->InputClosed);
  EXPECT_EQ(closed->Message, "task input closed");
  ASSERT_TRUE(WaitFor([&] { return over(id); }));
  EXPECT_EQ(read(id, 0, 0).Status, kTaskCompleted);
}

TEST_F(LiveTaskTest, InputIsRefusedWhereItCannotGo) {
  const std::string plain = start("sleep", {"30"});
  const std::string done = start("cat", {}, true);
  ASSERT_TRUE(write(done, "bye\n", true).ok());
  ASSERT_TRUE(WaitFor([&] { return over(done); }));
  // sleep never reads its stdin, so this task keeps running after its input is closed. That
  // separates "already closed" from "finished".
  const std::string shut = start("sleep", {"30"}, true);
  ASSERT_TRUE(write(shut, "", true).ok());
  struct Case {
    const char* name;
    std::string id;
    std::string input;
    bool close;
    std::string error;
  };
  // The last row uses the task whose input is already closed, yet expects "nothing to do": an
  // empty request must be refused before the state of the input is looked at.
  const Case cases[] = {
      {"unknown task", "no-such-task", "x", false, "task not found: no-such-task"},
      {"no task id", "", "x", false, "task_id is required"},
      {"not interactive", plain, "x", false,
       "task is not interactive: its stdin is empty (start it with interactive set to true)"},
      {"finished", done, "x", false, "task has finished, its input is closed; current status: completed"},
      {"input closed before", shut, "x", false, "task input is already closed"},
      {"closed twice", shut, "", true, "task input is already closed"},
      {"nothing to do", shut, "", false, "nothing to do: input is empty and close is false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WriteTaskInputResponse> got = write(c.id, c.input, c.close);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_EQ(read(done, 0, 0).Stdout, "bye\n");
  EXPECT_TRUE(service->CancelCommandTask({plain}).ok());
  EXPECT_TRUE(service->CancelCommandTask({shut}).ok());
}

TEST_F(LiveTaskTest, AWriteTheTaskDoesNotReadFailsSayingHowMuchWentIn) {
  // The task reads nothing until go exists, then echoes all its input.
  const std::string id = start("/bin/sh", {"-c", std::string(kWaitFor) + "; exec cat", "sh", "go"}, true);
  // 4 MiB is far more than a pipe normally buffers, so the write cannot complete while nobody
  // reads.
  const std::string big(4 * 1024 * 1024, 'x');
  const auto began = std::chrono::steady_clock::now();
  Result<WriteTaskInputResponse> stalled = write(id, big);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_FALSE(stalled.ok());
  const std::string message = stalled.error().message();
  const std::string prefix = "the task did not read its input within 5 s: ";
  // Must hold before the number is parsed: stoull reads the digits right after the prefix, stops
  // at the space, and throws if there are none.
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  const std::size_t went = std::stoull(message.substr(prefix.size()));
  EXPECT_EQ(message.substr(message.find(" of ")), " of " + std::to_string(big.size()) + " bytes written");
  EXPECT_GT(went, 0u);  // a pipe takes some
  EXPECT_LT(went, big.size());

  // What went in stays; the next write and the close still work.
  touch("go");
  ASSERT_TRUE(write(id, "end", true).ok());
  ASSERT_TRUE(WaitFor([&] { return over(id); }));
  // The 8 MiB limit leaves room for whatever part of the 4 MiB went in, so the reply is not cut.
  ReadTaskOutputResponse got = read(id, 0, 0, 0, 8 << 20);
  // The count in the error must be exact: cat echoes precisely those bytes plus the 3 of "end",
  // with nothing lost or sent twice.
  EXPECT_EQ(got.Stdout.size(), went + 3);
  EXPECT_EQ(got.Stdout.substr(got.Stdout.size() - 4), "xend");
}

TEST_F(LiveTaskTest, AnInteractiveTaskEndsByCancelOrTimeoutAndLeaksNoInput) {
  // Another task started meanwhile must not hold the first one's stdin open: cat ends on the close.
  const std::string reader = start("cat", {}, true);
  // If this child inherited the write end of the reader's stdin pipe, cat would see no end of
  // input until the 30 s sleep was over, and the 10 s wait below would fail.
  const std::string other = start("sleep", {"30"}, true);
  ASSERT_TRUE(write(reader, "hi\n", true).ok());
  ASSERT_TRUE(WaitFor([&] { return over(reader); }, 10s));
  EXPECT_EQ(read(reader, 0, 0).Stdout, "hi\n");

  ASSERT_TRUE(service->CancelCommandTask({other}).ok());
  ASSERT_TRUE(WaitFor([&] { return over(other); }, 10s));
  EXPECT_EQ(read(other, 0, 0).Status, kTaskCancelled);
  Result<WriteTaskInputResponse> late = write(other, "x");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "task has finished, its input is closed; current status: cancelled");

  // With its input left open, cat would wait forever, so only the timeout can end it. That counts
  // as failed, unlike the cancelled task above.
  const std::string timed = start("cat", {}, true, 1);
  ASSERT_TRUE(WaitFor([&] { return over(timed); }, 10s));
  CommandTask record = *service->GetCommandTask({timed})->Task;
  EXPECT_EQ(record.Status, kTaskFailed);
  EXPECT_EQ(record.Error, "signal: killed");
}

}  // namespace
}  // namespace harborvault::sandbox::commands
