#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gtk/GtkFixture.h"
#include "support/Fixtures.h"
#include "ui/gtk/Desktop.h"

using namespace gtkfixtures;
namespace fs = std::filesystem;

namespace {

// Whether the process is there and not yet reaped.
bool running(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string skip, state;
    // pid, (name), state; the stand-in's name has no blank.
    return stat >> skip >> skip >> state && state != "Z";
}

}  // namespace

TEST(DesktopTest, WebPageOpensWithoutWaitingWithTheAddressAsOneArgumentAndNoShell) {
    if (!displayReady()) GTEST_SKIP() << "no display";
    // A stand-in opener on the path writes down what it was given and its process, then
    // stays until the test lets it go (at most ten seconds, should the wait be wrong).
    fixtures::TempFolder folder;
    const fs::path bin = folder.Path() / "bin", release = folder.Path() / "release";
    fs::create_directory(bin);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    const std::string at = folder.Slash();
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\necho $$ > '" << at << "pid'\nprintf '%s|' \"$#\" \"$@\" > '" << at
        << "opening'\nmv '" << at << "opening' '" << at << "opened'\nexec timeout 10 head -c 1 '"
        << release.string() << "' > /dev/null\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    const std::string address = "https://quorvane.org/a b?x=1;touch \"$HOME/pwned\"&y=`id`";
    openWebPage(address);
    setenv("PATH", path.c_str(), 1);

    ASSERT_TRUE(runUntil([&] { return fs::exists(folder.Path() / "opened"); }));
    EXPECT_EQ(fixtures::ReadFile(folder.Path() / "opened"), "1|" + address + "|");
    std::string pid;
    std::ifstream(folder.Path() / "pid") >> pid;
    EXPECT_TRUE(running(pid)) << "the program went on while the opener runs";

    // Opened both ways, the pipe keeps the byte until the stand-in comes to read it.
    const int fd = ::open(release.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    EXPECT_TRUE(runUntil([&] { return !fs::exists("/proc/" + pid); }))
        << "an opener that ended is reaped";
    ::close(fd);
}
