/*
 * Parses and writes the settings INI text, and reads and replaces whole files with POSIX calls.
 * Parse walks the text one line at a time with nextLine and stripped, keeping a pointer to the
 * current section that is cleared under a repeated header; Text writes the sections back in order.
 * The file routines hold descriptors in FileDescriptor, so a throw on any path still closes them,
 * and they report failures as EFOpenError or EFCreateError carrying the path and the system's
 * error text.
 */
#include "registry/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "platform/Text.h"
#include "registry/ItemTexts.h"

namespace {

// Every byte up to space, control characters included, counts as blank; bytes above 127 do not, so
// UTF-8 text is never cut.
bool isBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view stripped(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The next line of text from pos on, without its ending (LF, CR LF or a lone CR).
std::string_view nextLine(std::string_view text, size_t& pos) {
    // For example, "a\r\nb" from 0: end is 1, the line is "a", and pos skips both CR and LF to 3,
    // so the next line is "b".
    const size_t end = text.find_first_of("\r\n", pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) {
        pos = text.size();
    } else {
        pos = end + 1;
        if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }
    return line;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::optional<std::string_view> IniDocument::Section::Find(std::string_view key) const {
    for (const auto& [k, v] : Keys)
        if (sameText(k, key)) return std::string_view(v);
    return std::nullopt;
}

IniDocument IniDocument::Parse(std::string_view text) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

    IniDocument doc;
    std::unordered_set<std::string> seen;
    Section* current = nullptr;  // null above the first header and under a repeated one
    for (size_t pos = 0; pos < text.size();) {
        const std::string_view line = stripped(nextLine(text, pos));
        if (line.empty() || line.front() == ';') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string name(stripped(line.substr(1, line.size() - 2)));
            // insert answers whether the name is new; a repeat sets current to null, so its key
            // lines are dropped instead of merging into the first section. For example, "[A] x=1
            // [A] y=2" keeps only x=1.
            current = seen.insert(name).second ? &doc.AddSection(std::move(name)) : nullptr;
            continue;
        }
        // The split is at the first '=', so a value may itself hold '='; a line "=v" gives an
        // empty key.
        const size_t equals = line.find('=');
        if (!current || equals == std::string_view::npos) continue;
        current->Write(std::string(stripped(line.substr(0, equals))),
                       std::string(stripped(line.substr(equals + 1))));
    }
    return doc;
}

IniDocument::Section& IniDocument::AddSection(std::string name) {
    sections_.push_back({std::move(name), {}});
    return sections_.back();
}

std::string IniDocument::Text() const {
    std::string out(kByteOrderMark);
    for (const Section& s : sections_) {
        out += '[';
        out += s.Name;
        out += "]\n";
        for (const auto& [key, value] : s.Keys) {
            out += key;
            out += '=';
            out += value;
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

namespace {

// Joins the action, the quoted path and the strerror text of the error number into one message.
std::string fileError(const char* what, const std::filesystem::path& path, int error) {
    return std::string(what) + " \"" + path.string() + "\". " + std::strerror(error);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return fd_; }
    // Closes now and answers the error of the close, or 0.
    int Close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    // Non-blocking, so that a pipe at that path is looked at and left alone, not waited on.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) {
        // These errors are answered as no file there; any other, such as a refused permission,
        // throws.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENXIO)
            return std::nullopt;
        throw EFOpenError(fileError("Cannot open file", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) throw EFOpenError(fileError("Cannot open file", path, errno));
    // Folders, pipes and devices open successfully but are still answered as no file.
    if (!S_ISREG(st.st_mode)) return std::nullopt;

    std::string text;
    // The size only reserves capacity; reading goes on until read answers 0, so a file that grows
    // meanwhile is read to its end at that moment.
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is retried rather than reported.
            if (errno == EINTR) continue;
            throw EFOpenError(fileError("Cannot read file", path, errno));
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

namespace {

// Where a write to path lands: the end of its chain of symbolic links (which need not
// exist yet), so a settings file kept elsewhere through a link stays a link.
std::filesystem::path linkTarget(std::filesystem::path path) {
    // Follows at most 40 links, then fails with ELOOP; a relative target is resolved against the
    // link's own folder, not the working folder.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        // With an error code, a path that does not exist answers false here, so a dangling link's
        // target is returned as it stands.
        if (!std::filesystem::is_symlink(path, ec)) return path;
        std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec) throw EFCreateError(fileError("Cannot create file", path, ec.value()));
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    throw EFCreateError(fileError("Cannot create file", path, ELOOP));
}

// False with errno set when a write fails.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take only part of the text; the rest goes on the next turn.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

void writeWholeFileAtomically(const std::filesystem::path& path, std::string_view text) {
    const std::filesystem::path target = linkTarget(path);
    // A bare file name gets the current folder, so the temporary file and the target share one
    // folder and the rename stays within one file system.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    // mkostemp replaces the six X with a unique suffix and creates that file exclusively.
    std::string temporary = (folder / (target.filename().string() + ".XXXXXX")).string();

    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.Get() < 0) throw EFCreateError(fileError("Cannot create file", target, errno));
    int error = 0;
    // The first failing step's errno is kept; the close is checked too, and rename runs only after
    // permission, write, sync and close have all succeeded.
    if (::fchmod(fd.Get(), 0600) != 0 || !writeAll(fd.Get(), text) || ::fsync(fd.Get()) != 0)
        error = errno;
    else if ((error = fd.Close()) == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    // On any failure the temporary file is removed; the target is only touched by a successful
    // rename.
    if (error) {
        ::unlink(temporary.c_str());
        throw EFCreateError(fileError("Cannot create file", target, error));
    }
    // The rename itself reaches the disk with the folder.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened or synced is ignored, since the file has already been
    // replaced.
    if (dir.Get() >= 0) ::fsync(dir.Get());
}
