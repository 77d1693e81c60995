// mp4encrypt stand-in: a test packager with the vendor packager's command line.
//
// It is NOT DRM protection. It writes an AES-256-CTR encrypted copy of the
// input under a key derived from the profile argument (SHA-256), after a short
// header saying so, so that tests and the demo can check what reached the
// packager and turn the copy back with --decrypt.
//
// Usage:
//   mp4encrypt -server_domain DOMAIN -profile PROFILE
//              -input_file_utf8_base64_encoded B64 -output_file_utf8_base64_encoded B64
//   mp4encrypt --decrypt PROFILE INPUT OUTPUT
// Anything else prints the usage and exits with status 2. The paths of the
// first form are standard Base64 of the path bytes. The output is written to a
// temporary file in the output folder and renamed into place.
//
// Fault switches (environment), applied in this order:
//   KORVANE_STANDIN_RECORD=FILE      append one line per run to FILE: the
//                                    arguments as hex, separated by spaces
//   KORVANE_STANDIN_RUN_RECORD=FILE  append a line to FILE when the run starts
//                                    and one when it ends (after the output is
//                                    in place or the run failed), each in one
//                                    write, so that the runs of several
//                                    processes never interleave within a line:
//                                    "start|end MONO_NS REAL_NS PID PPID STATUS
//                                    INPUT OUTPUT", the clocks CLOCK_MONOTONIC
//                                    and CLOCK_REALTIME, STATUS "-" at the
//                                    start, else the exit status, the paths as
//                                    hex of their bytes
//   KORVANE_STANDIN_RECORD_AUTH=FILE append one line per run to FILE: "set"
//                                    when KORVANE_AUTH_STRING is in this
//                                    run's environment, else "unset" (never
//                                    its value)
//   KORVANE_STANDIN_HOLD=FILE        wait while FILE exists: a test holds the
//                                    run until it removes FILE, so that it
//                                    knows which file is still being encrypted
//   KORVANE_STANDIN_HOLD_EACH=DIR    per input file NAME: create DIR/NAME.started,
//                                    then wait while DIR/NAME.hold exists, so a
//                                    test can hold and release runs one by one
//   KORVANE_STANDIN_SLEEP=S          sleep S seconds first (fractions allowed)
//   KORVANE_STANDIN_OUTPUT_BYTES=K   write K bytes of text to standard output
//   KORVANE_STANDIN_OUTPUT_LINE=TEXT the text repeated for OUTPUT_BYTES (as
//                                    given; else a line of ASCII progress text)
//   KORVANE_STANDIN_INVALID_UTF8=1   write bytes that are not valid UTF-8
//   KORVANE_STANDIN_MESSAGE=TEXT     write TEXT (as given, no line break added)
//                                    to standard error
//   KORVANE_STANDIN_SIGNAL=N         die by signal N
//   KORVANE_STANDIN_EXIT=N           exit with status N without writing a file
//   KORVANE_STANDIN_NOOP=1           check the arguments, create an empty output
//                                    file and exit 0 (the least a success does)
//   KORVANE_STANDIN_SKIP_OUTPUT=1    exit 0 without writing a file
//   KORVANE_STANDIN_REFUSE=NAME      refuse an input file named NAME (its name
//                                    only, no folder): say so on standard
//                                    error and exit 1 without writing a file,
//                                    as a packager that rejects a file does
// The switches act on the encrypting form only, not on --decrypt.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kMagic[] = "KORVANE-STANDIN-PACKAGER 1\n"
                      "Written by a test packager. This is NOT DRM protection.\n";
constexpr size_t kMagicSize = sizeof(kMagic) - 1;
constexpr size_t kIvSize = 16;

bool writeAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

void say(int fd, const std::string &text)
{
    (void)writeAll(fd, text.data(), text.size());
}

int usage()
{
    say(2, "usage: mp4encrypt -server_domain DOMAIN -profile PROFILE "
           "-input_file_utf8_base64_encoded B64 -output_file_utf8_base64_encoded B64\n"
           "       mp4encrypt --decrypt PROFILE INPUT OUTPUT\n");
    return 2;
}

const char *env(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Standard Base64 with padding, nothing else accepted.
std::optional<std::string> decodeBase64(const std::string &text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            if (i < text.size() - 2)
                return std::nullopt;
            ++padding;
        } else if (!alphabet || padding > 0) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    if (n < 0)
        return std::nullopt;
    out.resize(size_t(n) - padding);
    if (out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void record(const char *file, int argc, char **argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += hex(argv[i]);
    }
    line += '\n';
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)writeAll(fd, line.data(), line.size());
    ::close(fd);
}

void appendLine(const char *file, const std::string &line)
{
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write() of a short line to a file opened O_APPEND lands whole.
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
}

long long nanoseconds(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The start and the end of one run in KORVANE_STANDIN_RUN_RECORD, for tests
// that check when runs of one input overlapped and which were in flight.
class RunRecord
{
public:
    RunRecord(const std::string &inPath, const std::string &outPath)
        : m_file(env("KORVANE_STANDIN_RUN_RECORD"))
        , m_paths(hex(inPath) + ' ' + hex(outPath))
    {
        write("start", "-");
    }
    ~RunRecord() { write("end", std::to_string(m_status)); }
    RunRecord(const RunRecord &) = delete;
    RunRecord &operator=(const RunRecord &) = delete;

    int ended(int status)
    {
        m_status = status;
        return status;
    }

private:
    void write(const char *event, const std::string &status) const
    {
        if (!m_file)
            return;
        appendLine(m_file, std::string(event) + ' ' + std::to_string(nanoseconds(CLOCK_MONOTONIC)) + ' '
                               + std::to_string(nanoseconds(CLOCK_REALTIME)) + ' ' + std::to_string(::getpid()) + ' '
                               + std::to_string(::getppid()) + ' ' + status + ' ' + m_paths + '\n');
    }

    const char *m_file;
    std::string m_paths;
    int m_status = 1;
};

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void keyFor(const std::string &profile, unsigned char key[32])
{
    const std::string material = "korvane-standin-packager:" + profile;
    SHA256(reinterpret_cast<const unsigned char *>(material.data()), material.size(), key);
}

// Streams `in` through AES-256-CTR into a temporary file beside `outPath`,
// with `header` first, then renames it into place. Returns an error text.
std::optional<std::string> transform(int in, const std::string &outPath, const std::string &profile,
                                     const std::string &header, const unsigned char iv[kIvSize])
{
    struct stat st;
    const std::string folder = folderOf(outPath);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "output folder does not exist: " + folder;

    std::string temp = outPath + ".partial-XXXXXX";
    const int out = ::mkstemp(temp.data());
    if (out < 0)
        return "cannot create output file in " + folder + ": " + std::strerror(errno);

    unsigned char key[32];
    keyFor(profile, key);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::optional<std::string> error;
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv) != 1)
        error = "cipher setup failed";

    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(out, 0666 & ~mask);
    if (!error && !writeAll(out, header.data(), header.size()))
        error = std::string("cannot write output file: ") + std::strerror(errno);
    std::vector<unsigned char> buffer(1 << 16), cipher((1 << 16) + 32);
    while (!error) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("cannot read input file: ") + std::strerror(errno);
            break;
        }
        if (n == 0)
            break;
        int produced = 0;
        if (EVP_EncryptUpdate(ctx, cipher.data(), &produced, buffer.data(), int(n)) != 1) {
            error = "encryption failed";
            break;
        }
        if (!writeAll(out, cipher.data(), size_t(produced)))
            error = std::string("cannot write output file: ") + std::strerror(errno);
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!error && ::close(out) != 0)
        error = std::string("cannot write output file: ") + std::strerror(errno);
    else if (error)
        ::close(out);
    if (!error && ::rename(temp.c_str(), outPath.c_str()) != 0)
        error = "cannot move output file into place: " + std::string(std::strerror(errno));
    if (error)
        ::unlink(temp.c_str());
    return error;
}

int openInput(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        say(2, "mp4encrypt: cannot read input file " + path + ": " + std::strerror(errno) + "\n");
    return fd;
}

int decrypt(const std::string &profile, const std::string &inPath, const std::string &outPath)
{
    const int in = openInput(inPath);
    if (in < 0)
        return 1;
    std::string header(kMagicSize, '\0');
    unsigned char iv[kIvSize];
    if (::read(in, header.data(), kMagicSize) != ssize_t(kMagicSize) || header != kMagic
        || ::read(in, iv, kIvSize) != ssize_t(kIvSize)) {
        say(2, "mp4encrypt: " + inPath + " was not written by this test packager\n");
        ::close(in);
        return 1;
    }
    const auto error = transform(in, outPath, profile, std::string(), iv);
    ::close(in);
    if (error) {
        say(2, "mp4encrypt: " + *error + "\n");
        return 1;
    }
    return 0;
}

void holdThisRun(const std::string &inPath)
{
    const char *folder = env("KORVANE_STANDIN_HOLD_EACH");
    if (!folder)
        return;
    const std::string name = inPath.substr(inPath.find_last_of('/') + 1);
    const std::string base = std::string(folder) + "/" + name;
    const int marker = ::open((base + ".started").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (marker >= 0)
        ::close(marker);
    const std::string hold = base + ".hold";
    while (::access(hold.c_str(), F_OK) == 0) {
        timespec ts{0, 10 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
}

void applyFaults()
{
    if (const char *hold = env("KORVANE_STANDIN_HOLD")) {
        while (::access(hold, F_OK) == 0) {
            timespec ts{0, 10 * 1000 * 1000};
            ::nanosleep(&ts, nullptr);
        }
    }
    if (const char *sleep = env("KORVANE_STANDIN_SLEEP")) {
        const double seconds = std::strtod(sleep, nullptr);
        if (seconds > 0) {
            timespec ts{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
            while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
    }
    if (const char *bytes = env("KORVANE_STANDIN_OUTPUT_BYTES")) {
        long long remaining = std::strtoll(bytes, nullptr, 10);
        const char *given = env("KORVANE_STANDIN_OUTPUT_LINE");
        const std::string line =
            given ? given : "stand-in packager progress output ........................................\n";
        while (remaining > 0) {
            const size_t n = size_t(std::min<long long>(remaining, (long long)line.size()));
            if (!writeAll(1, line.data(), n))
                break;
            remaining -= (long long)n;
        }
    }
    if (env("KORVANE_STANDIN_INVALID_UTF8"))
        say(1, "invalid output \xff\xfe\xc3\x28\n");
    if (const char *message = env("KORVANE_STANDIN_MESSAGE"))
        say(2, message);
    if (const char *sig = env("KORVANE_STANDIN_SIGNAL")) {
        const int number = std::atoi(sig);
        std::signal(number, SIG_DFL);
        std::raise(number);
        ::kill(::getpid(), SIGKILL); // a signal that was ignored or blocked
    }
    if (const char *status = env("KORVANE_STANDIN_EXIT"))
        std::exit(std::atoi(status));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--decrypt") == 0)
        return decrypt(argv[2], argv[3], argv[4]);

    if (argc != 9 || std::strcmp(argv[1], "-server_domain") != 0 || std::strcmp(argv[3], "-profile") != 0
        || std::strcmp(argv[5], "-input_file_utf8_base64_encoded") != 0
        || std::strcmp(argv[7], "-output_file_utf8_base64_encoded") != 0)
        return usage();

    if (const char *file = env("KORVANE_STANDIN_RECORD"))
        record(file, argc, argv);
    if (const char *file = env("KORVANE_STANDIN_RECORD_AUTH")) {
        const std::string line = std::getenv("KORVANE_AUTH_STRING") ? "set\n" : "unset\n";
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)writeAll(fd, line.data(), line.size());
            ::close(fd);
        }
    }

    const auto inPath = decodeBase64(argv[6]);
    const auto outPath = decodeBase64(argv[8]);
    if (!inPath || !outPath) {
        say(2, "mp4encrypt: a path argument is not valid Base64\n");
        return usage();
    }
    if (env("KORVANE_STANDIN_NOOP")) {
        const int out = ::open(outPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0) {
            say(2, "mp4encrypt: cannot create output file " + *outPath + ": " + std::strerror(errno) + "\n");
            return 1;
        }
        ::close(out);
        return 0;
    }

    RunRecord run(*inPath, *outPath);
    holdThisRun(*inPath);
    applyFaults();
    if (env("KORVANE_STANDIN_SKIP_OUTPUT"))
        return run.ended(0);
    if (const char *refused = env("KORVANE_STANDIN_REFUSE")) {
        const std::string name = inPath->substr(inPath->find_last_of('/') + 1);
        if (name == refused) {
            say(2, "mp4encrypt: " + name + " is refused (KORVANE_STANDIN_REFUSE)\n");
            return run.ended(1);
        }
    }

    const int in = openInput(*inPath);
    if (in < 0)
        return run.ended(1);
    unsigned char iv[kIvSize];
    if (RAND_bytes(iv, int(kIvSize)) != 1) {
        say(2, "mp4encrypt: no random bytes for the IV\n");
        ::close(in);
        return run.ended(1);
    }
    const std::string header = std::string(kMagic, kMagicSize) + std::string(reinterpret_cast<char *>(iv), kIvSize);
    const auto error = transform(in, *outPath, argv[4], header, iv);
    ::close(in);
    if (error) {
        say(2, "mp4encrypt: " + *error + "\n");
        return run.ended(1);
    }
    say(1, "mp4encrypt stand-in (not DRM): encrypted " + *inPath + " (domain " + argv[2] + ")\n");
    return run.ended(0);
}
