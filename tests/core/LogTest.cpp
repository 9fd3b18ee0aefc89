#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <numeric>
#include <sstream>
#include <thread>

#include "core/Log.h"
#include "platform/Exception.h"
#include "platform/RegEx.h"
#include "support/LogFixture.h"

namespace {

bool wholeMatch(const std::string& text, const std::string& pattern) {
    return TRegEx(R"(\A(?:)" + pattern + R"()\z)").IsMatch(text);
}

QV_DECLARE_EXCEPTION(ETestFailure, Exception);

// This process's descriptors open on the file.
std::vector<int> handlesOn(const std::filesystem::path& file) {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == file)
            fds.push_back(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// The file's lines without their "[time] " stamp.
std::vector<std::string> textsOf(const std::string& fileText) {
    std::vector<std::string> texts;
    std::istringstream file(fileText);
    for (std::string line; std::getline(file, line);)
        texts.push_back(line.substr(line.find("] ") + 2));
    return texts;
}

// Threads that each log "[T<thread>] <number>" for lines numbers, then count themselves
// in finished.
std::vector<std::thread> startWriters(int threads, int lines, std::atomic<int>& finished) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&finished, t, lines] {
            for (int i = 0; i < lines; ++i)
                LogLine("[T" + std::to_string(t) + "] " + std::to_string(i));
            ++finished;
            MainThread::Wake();
        });
    return writers;
}

// How many of each writer's lines the texts hold, each writer's in the order it wrote them.
std::vector<int> linesInOrder(const std::vector<std::string>& texts, int threads) {
    std::vector<int> next(threads, 0);
    for (const std::string& text : texts) {
        const int t = std::stoi(text.substr(2));
        EXPECT_EQ(std::stoi(text.substr(text.find("] ") + 2)), next[t]) << text;
        ++next[t];
    }
    return next;
}

}  // namespace

using LogTest = LogFixture;

TEST_F(LogTest, LineIsStampedWithTheTimeFormat) {
    LogLine("[Main] hello");
    form->TimeEdit.Type("hh:nn");
    LogLine("[Main] short");
    ASSERT_EQ(Lines().size(), 2u);
    EXPECT_TRUE(wholeMatch(Lines()[0], R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[Main\] hello)"))
        << Lines()[0];
    EXPECT_TRUE(wholeMatch(Lines()[1], R"(\[\d\d:\d\d\] \[Main\] short)")) << Lines()[1];
}

TEST_F(LogTest, CategoriesFollowTheirSwitches) {
    struct Case {
        bool https, errors;
        std::vector<std::string> written;
    } cases[] = {
        {.https = false, .errors = false, .written = {"plain"}},
        {.https = true, .errors = false, .written = {"plain", "https"}},
        {.https = false, .errors = true, .written = {"plain", "error"}},
        {.https = true, .errors = true, .written = {"plain", "https", "error", "both"}},
    };
    for (const Case& c : cases) {
        form->LogMemo.Clear();
        form->HTTPSCheckBox.SetChecked(c.https);
        form->ErrorCheckBox.SetChecked(c.errors);
        LogLine("plain");
        LogLine("https", true, false);
        LogLine("error", false, true);
        LogLine("both", true, true);
        EXPECT_EQ(Texts(), c.written) << "https " << c.https << ", errors " << c.errors;
    }
}

// Much of a line's text is a peer's choice (a host name, a user name): its control
// characters must not reach the terminal that shows the file.
TEST_F(LogTest, ControlCharactersAreEscaped) {
    using namespace std::string_literals;
    const struct Case {
        std::string text, written;
    } cases[] = {
        {"host \"\x1b]0;pwned\x07.invalid\"", R"(host "\x1b]0;pwned\x07.invalid")"},
        {"bad\x01\x1b[31mred\x7f.test", R"(bad\x01\x1b[31mred\x7f.test)"},
        {"nul \0 unit \x1f"s, R"(nul \x00 unit \x1f)"},
        {"a\tb", "a\tb"},
        {"Grüße, 東京 ~", "Grüße, 東京 ~"},
    };
    form->LogCheckBox.SetChecked(true);
    std::vector<std::string> written;
    for (const Case& c : cases) {
        LogLine(c.text);
        written.push_back(c.written);
    }
    CloseLog();
    EXPECT_EQ(Texts(), written);
    EXPECT_EQ(textsOf(LogFileText()), written);
}

TEST_F(LogTest, ViewDropsATrailingLineBreak) {
    LogMemoLine("one\r\n");
    LogMemoLine("two\nthree");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"one", "two\nthree"}));
    ClearLogMemo();
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LogTest, ExceptionReportIsOneOrdinaryLineNamedByClass) {
    form->ErrorCheckBox.SetChecked(false);
    DoOnException(ETestFailure("first\r\nsecond\nthird"));
    DoOnException(std::runtime_error("plain"));
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[ETestFailure] Exception: first second third",
                                                 "[Exception] Exception: plain"}));
}

TEST_F(LogTest, ExceptionReportRaisesNothingWhenTheViewFails) {
    form->LogMemo.OnLinesAdded.Connect([](size_t) { throw std::runtime_error("view failed"); });
    EXPECT_NO_THROW(DoOnException(std::runtime_error("first")));
    EXPECT_NO_THROW(DoOnException("EIdSocketError", "second"));
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[Exception] Exception: first",
                                                 "[EIdSocketError] Exception: second"}));
}

TEST_F(LogTest, ShowErrorLogsDuringStartUpAndShowsABoxAfter) {
    std::vector<std::string> boxes;
    form->ErrorBox = [&](const std::string& msg) { boxes.push_back(msg); };

    form->FStart = true;
    ShowError("No servers were started");
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(Texts(), (std::vector<std::string>{"[Main] No servers were started"}));

    form->FStart = false;
    ShowError("No servers were started");
    EXPECT_EQ(boxes, (std::vector<std::string>{"No servers were started"}));
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(LogTest, FileIsCreatedAppendedClosedAndReopened) {
    LogLine("not in the file");
    EXPECT_FALSE(HaveLog());
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "Quorvane.log"));

    form->LogCheckBox.SetChecked(true);
    LogLine("first");
    EXPECT_TRUE(HaveLog());
    CloseLog();
    EXPECT_FALSE(HaveLog());
    LogLine("second");
    CloseLog();

    auto text = LogFileText();
    EXPECT_TRUE(wholeMatch(text, R"(\[[0-9:.]+\] first\n\[[0-9:.]+\] second\n)")) << text;
    EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(LogTest, FileKeepsEarlierContent) {
    { std::ofstream(folder.Path() / "Quorvane.log") << "earlier\n"; }
    WriteLog("later");
    EXPECT_EQ(LogFileText(), "earlier\nlater\n");
}

TEST_F(LogTest, OpenFileIsNotInheritedByCommandsTheProgramRuns) {
    WriteLog("line");
    ASSERT_TRUE(HaveLog());
    const auto fds = handlesOn(folder.Path() / "Quorvane.log");
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
}

// On a busy proxy a batch of file lines always waits for the main thread when the user turns
// "Write to file" off. Its lines go in, but the file must not reopen behind the switch: the
// user may then move the file, and turned on again the log must start a new one by name.
TEST_F(LogTest, SwitchedOffFileStaysClosedOnceTheWaitingLinesAreIn) {
    const auto file = folder.Path() / "Quorvane.log";
    form->LogCheckBox.SetChecked(true);
    // Called on every post: a writer's line then waits for this thread.
    auto posted = std::make_shared<fixtures::Latch>();
    MainThread::SetWakeup([posted] { posted->Open(); });
    struct RestoreWakeup {
        ~RestoreWakeup() { MainThread::SetWakeup(nullptr); }
    } restoreWakeup;

    constexpr int kThreads = 4;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads = startWriters(kThreads, 50, finished);
    EXPECT_TRUE(posted->Wait());
    form->LogCheckBox.SetChecked(false);
    CloseLog();  // as the window does
    EXPECT_TRUE(fixtures::WaitFor([&] { return finished.load() == kThreads; }));
    for (auto& th : threads) th.join();
    EXPECT_FALSE(HaveLog());
    EXPECT_TRUE(handlesOn(file).empty()) << "open while switched off";

    // Each thread's lines queued while the option was on are in, in order.
    const std::vector<int> written = linesInOrder(textsOf(LogFileText()), kThreads);
    EXPECT_GT(std::accumulate(written.begin(), written.end(), 0), 0) << "the waiting batch is lost";

    std::filesystem::rename(file, folder.Path() / "Quorvane.old");
    form->LogCheckBox.SetChecked(true);
    std::atomic<bool> logged{false};
    std::thread writer([&] {
        LogLine("[T0] after");
        logged = true;
        MainThread::Wake();
    });
    EXPECT_TRUE(fixtures::WaitFor([&] { return logged.load(); }));
    writer.join();
    CloseLog();
    EXPECT_EQ(textsOf(LogFileText()), std::vector<std::string>{"[T0] after"});
    EXPECT_EQ(fixtures::ReadFile(folder.Path() / "Quorvane.old").find("after"), std::string::npos);
}

TEST_F(LogTest, UnopenableFileLeavesLinesInTheViewOnly) {
    // A folder where the file should be cannot be opened, even by root.
    std::filesystem::create_directory(folder.Path() / "Quorvane.log");
    form->LogCheckBox.SetChecked(true);
    LogLine("one");
    LogLine("two");
    EXPECT_FALSE(HaveLog());
    EXPECT_EQ(Texts(), (std::vector<std::string>{"one", "two"}));

    // The next line tries again.
    std::filesystem::remove(folder.Path() / "Quorvane.log");
    LogLine("three");
    EXPECT_TRUE(HaveLog());
    CloseLog();
    EXPECT_NE(LogFileText().find("] three\n"), std::string::npos);
}

TEST_F(LogTest, ManyThreadsLogWhileTheMainThreadWaits) {
    form->LogCheckBox.SetChecked(true);
    constexpr int kThreads = 16, kLines = 200;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads = startWriters(kThreads, kLines, finished);
    // A hand-over that stalls fails here instead of hanging the run.
    fixtures::WaitFor([&] { return finished.load() == kThreads; }, std::chrono::seconds(20));
    if (finished.load() != kThreads) {
        ADD_FAILURE() << "writers still waiting for the main thread";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    for (auto& th : threads) th.join();
    // Every line is in the file when its LogLine returns, before the file is closed.
    const std::string fileText = LogFileText();
    CloseLog();

    ASSERT_EQ(Lines().size(), static_cast<size_t>(kThreads * kLines));
    // Each thread's lines keep their order in the view and in the file.
    const std::vector<int> all(kThreads, kLines);
    EXPECT_EQ(linesInOrder(Texts(), kThreads), all);
    EXPECT_EQ(linesInOrder(textsOf(fileText), kThreads), all);
}

// Before any thread is the main thread there is no pump to wait for: the only thread
// there is must write at once. The check runs in a fresh process, where nothing has set
// a main thread yet; a hang ends it by the alarm.
TEST(LogBeforeMainThread, LinesAndClearingRunAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(5);
            TMainForm form;
            MainForm = &form;
            LogLine("[Main] early");
            const bool logged = form.LogMemo.Lines().size() == 1;
            ClearLogMemo();
            const bool cleared = form.LogMemo.Lines().empty();
            MainForm = nullptr;
            std::_Exit(logged && cleared ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
