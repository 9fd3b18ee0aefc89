/*
 * Tests the INI layer: how IniDocument::Parse turns raw text into ordered sections of key/value
 * pairs, how Text writes them back, and how readWholeFile and writeWholeFileAtomically handle the
 * file on disk. The parse tests compare through Flat, so one vector shows both section order and
 * key order. The file tests build each awkward case inside a fixtures::TempFolder: a folder, a
 * pipe, a dangling link, a file with no permissions and a file-size limit. They check which cases
 * count as no file, which raise EFOpenError or EFCreateError, and that a failed write leaves the
 * former file whole and nothing extra behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "registry/IniFile.h"
#include "support/Fixtures.h"

namespace fs = std::filesystem;

namespace {

// Every section as "[name]" followed by its "key=value" lines, for comparing at a glance.
std::vector<std::string> Flat(const IniDocument& doc) {
    std::vector<std::string> out;
    for (const auto& s : doc.Sections()) {
        out.push_back("[" + s.Name + "]");
        for (const auto& [k, v] : s.Keys) out.push_back(k + "=" + v);
    }
    return out;
}

// Keeps only the permission bits, so the comparison ignores the file-type part of the status.
fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

void WriteFile(const fs::path& p, const std::string& text) {
    // Binary mode keeps the bytes exactly as given, so CRs and lone CRs reach the file unchanged.
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(IniDocument, ReadRules) {
    // Traced against the expected list: the three prefix bytes and the orphan line before any
    // header are dropped, and the spaced header and values are trimmed. Comment lines and lines
    // without '=' vanish, and only the first '=' splits, so Url keeps "a=b". The repeated [Main]
    // is merged away with its Top line, while [main] survives because section names match
    // case-sensitively. [] is a section, and "[x" is dropped like any line without '=', so Open
    // lands in [].
    const std::string text =
        "\xEF\xBB\xBF"
        "orphan=above the first header\r\n"
        "  [ Main ]  \r\n"
        "; a comment\n"
        "\t; an indented comment\n"
        "Top = 100\n"
        "Pass= two words  \n"
        "no equals sign\n"
        "Url=a=b\n"
        "Empty=\n"
        "\n"
        "[Main]\n"
        "Top=ignored: a repeated section adds nothing\n"
        "[main]\rType=Proxy\r"  // other case: a section of its own; lone CRs end lines
        "[]\n"
        "k=v\n"
        "[x\n"
        "Open=the line above is no header";
    EXPECT_EQ(Flat(IniDocument::Parse(text)),
              (std::vector<std::string>{"[Main]", "Top=100", "Pass=two words", "Url=a=b",
                                        "Empty=", "[main]", "Type=Proxy", "[]", "k=v",
                                        "Open=the line above is no header"}));
}

TEST(IniDocument, KeysAreFoundInAnyCaseFirstLineWinning) {
    const IniDocument doc = IniDocument::Parse("[S]\nPORT=1\nport=2\n");
    const auto& s = doc.Sections().at(0);
    // Both spellings are stored, but Find matches the key case-insensitively and returns the
    // first, so "Port" yields "1"; an absent key yields nullopt.
    EXPECT_EQ(s.Find("Port"), "1");
    EXPECT_EQ(s.Find("Host"), std::nullopt);
}

TEST(IniDocument, AnyBytesParseWithoutHarm) {
    std::string text(1 << 16, '\0');
    // 7919 is odd, so every 256 consecutive indices produce every byte value once, NULs and CRs
    // included.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 7919) % 256);
    text += "\n[" + std::string(100000, 'a') + "]\n" + std::string(100000, '=') + "\n";
    const IniDocument doc = IniDocument::Parse(text);
    ASSERT_FALSE(doc.Sections().empty());
    EXPECT_EQ(doc.Sections().back().Name.size(), 100000u);
    // The all-'=' line splits at its first sign: the key is empty and the value keeps the other
    // 99999 signs, so a keyless line still becomes a pair.
    EXPECT_EQ(doc.Sections().back().Keys.at(0).second.size(), 99999u);
}

TEST(IniDocument, WriteLayoutIsExact) {
    IniDocument doc;
    auto& main = doc.AddSection("Quorvane");
    main.Write("Top", "100");
    main.Write("DNS", "");
    doc.AddSection("Empty");
    // Text writes the prefix bytes first, uses bare LF line ends and closes each section, even an
    // empty one, with a blank line; parsing it back keeps the empty section.
    EXPECT_EQ(doc.Text(), "\xEF\xBB\xBF[Quorvane]\nTop=100\nDNS=\n\n[Empty]\n\n");
    EXPECT_EQ(Flat(IniDocument::Parse(doc.Text())),
              (std::vector<std::string>{"[Quorvane]", "Top=100", "DNS=", "[Empty]"}));
}

TEST(WholeFile, MissingFolderPipeOrDanglingLinkIsNoFile) {
    fixtures::TempFolder folder;
    const fs::path p = folder.Path() / "Quorvane.ini";
    // A missing path, a directory, a FIFO with no writer and a link to a missing target all come
    // back as nullopt rather than raising, and the FIFO case returns without hanging.
    EXPECT_EQ(readWholeFile(p), std::nullopt);
    fs::create_directory(p);
    EXPECT_EQ(readWholeFile(p), std::nullopt);
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    EXPECT_EQ(readWholeFile(p), std::nullopt);
    fs::remove(p);
    fs::create_symlink(folder.Path() / "nowhere", p);
    EXPECT_EQ(readWholeFile(p), std::nullopt);
}

TEST(WholeFile, UnreadableFileRaises) {
    fixtures::TempFolder folder;
    const fs::path p = folder.Path() / "Quorvane.ini";
    // Root ignores permission bits, so the no-permission case runs only for other users; the link
    // below covers the raise for everyone.
    if (::geteuid() != 0) {
        WriteFile(p, "[Quorvane]\n");
        fs::permissions(p, fs::perms::none);
        EXPECT_THROW(readWholeFile(p), EFOpenError);
        fs::remove(p);
    }
    // A file that opens but whose read fails, whoever reads it: memory at address 0.
    fs::create_symlink("/proc/self/mem", p);
    EXPECT_THROW(readWholeFile(p), EFOpenError);
}

TEST(WholeFile, WriteReplacesWithOwnerOnlyModeAndFollowsLinks) {
    fixtures::TempFolder folder;
    const fs::path p = folder.Path() / "Quorvane.ini";
    WriteFile(p, "old content");
    fs::permissions(p, fs::perms::all);
    // The former file was open to everyone, yet the replacement is owner read/write only, so the
    // old mode is not carried over.
    writeWholeFileAtomically(p, "new");
    EXPECT_EQ(readWholeFile(p), "new");
    EXPECT_EQ(Mode(p), fs::perms::owner_read | fs::perms::owner_write);

    // Through a link the link stays and its target changes, even a target still to come.
    fs::create_directory(folder.Path() / "kept");
    const fs::path link = folder.Path() / "linked.ini";
    fs::create_symlink("kept/real.ini", link);
    writeWholeFileAtomically(link, "through the link");
    EXPECT_TRUE(fs::is_symlink(link));
    // The target did not exist before the write, and a single entry in kept shows that no
    // temporary file was left beside it.
    EXPECT_EQ(readWholeFile(folder.Path() / "kept" / "real.ini"), "through the link");
    EXPECT_EQ(
        std::distance(fs::directory_iterator(folder.Path() / "kept"), fs::directory_iterator()), 1);
}

TEST(WholeFile, FailedWriteLeavesTheFormerFileWhole) {
    fixtures::TempFolder folder;
    const fs::path p = folder.Path() / "Quorvane.ini";
    WriteFile(p, "former");
    const auto entries = [&] {
        return std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator());
    };

    // Half-way: the file size limit stops the write after some bytes, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ makes the over-limit write fail with an error instead of killing the test
    // process; the limit and the handler are both restored right after.
    auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // 4096 bytes against a 100000-byte payload ensures the write stops part-way.
    tiny.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    EXPECT_THROW(writeWholeFileAtomically(p, std::string(100000, 'x')), EFCreateError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(readWholeFile(p), "former");
    EXPECT_EQ(entries(), 1) << "the temporary file is gone";

    if (::geteuid() != 0) {
        // A folder without write permission blocks creating anything in it, so the write raises
        // and the former content is still read afterwards.
        fs::permissions(folder.Path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(writeWholeFileAtomically(p, "new"), EFCreateError);
        fs::permissions(folder.Path(), fs::perms::owner_all);
        EXPECT_EQ(readWholeFile(p), "former");
    }

    fs::remove(p);
    fs::create_directory(p);  // a folder in the file's place is not replaced
    // With a directory at the path the write raises and the directory stays, and entries() of 1
    // shows nothing else was created.
    EXPECT_THROW(writeWholeFileAtomically(p, "new"), EFCreateError);
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(entries(), 1);
}
