/*
 * Sends one multipart/form-data POST over a plain TCP socket and returns the status code of the
 * reply. HttpPostMultipart parses the URL with ParseHttpUrl, picks a boundary, builds the body
 * with BuildMultipartBody and sends the request with an exact Content-Length and Connection:
 * close. A TSocket owns the descriptor, so it is closed on every exit path, exceptions included.
 * Connecting, sending and receiving each wait through WaitFd with the same timeout. Only the
 * status line of the reply is interpreted.
 */
#include "app/HttpPost.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

namespace app {

namespace {

// Caps the reply head kept by ReceiveHead. The size is checked before each read, so at most this
// many bytes less one plus one 4096-byte read are kept, even from a server that sends headers
// without end.
constexpr std::size_t kMaxAnswerHead = 64 * 1024;

// Owns one descriptor: -1 means none, and the destructor closes any other value. Copying is
// deleted so that two owners never close the same descriptor.
class TSocket {
public:
    TSocket() = default;
    ~TSocket() {
        if (FFd >= 0) ::close(FFd);
    }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    int FFd = -1;
};

// Waits for events on fd for at most ms; false on timeout.
bool WaitFd(int fd, short events, std::uint32_t ms) {
    // Polls a single descriptor. After an EINTR the full timeout starts again rather than only the
    // time still left.
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(ms));
        if (r > 0) return true;
        if (r == 0) return false;
        // Any poll error other than an interrupted call is reported as a timeout would be.
        if (errno != EINTR) return false;
    }
}

// Tries every address getaddrinfo returns, in its order, until one connects; AF_UNSPEC lets a name
// resolve to IPv4 or IPv6 addresses.
void ConnectTo(TSocket& s, const THttpUrl& u, std::uint32_t timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(u.Host.c_str(), u.Port.c_str(), &hints, &list) != 0 || !list)
        throw std::runtime_error("Cannot resolve the address of " + u.Host + ".");
    std::string failure = "Cannot connect to " + u.Host + ":" + u.Port + ".";
    for (addrinfo* a = list; a; a = a->ai_next) {
        // SOCK_CLOEXEC closes the descriptor in any program the process execs.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            if (WaitFd(fd, POLLOUT, timeoutMs)) {
                int err = 0;
                socklen_t len = sizeof(err);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                r = err == 0 ? 0 : -1;
            } else {
                // The text stays for the rest of the loop, so if any address timed out, the error
                // raised after every address has failed speaks of a timeout.
                failure = "Connecting to " + u.Host + ":" + u.Port + " timed out.";
            }
        }
        if (r == 0) {
            s.FFd = fd;
            break;
        }
        ::close(fd);
    }
    ::freeaddrinfo(list);
    // FFd still -1 means no address connected. The address list is already freed and every failed
    // descriptor closed before the throw.
    if (s.FFd < 0) throw std::runtime_error(failure);
}

// Loops until every byte is written, because send on a non-blocking socket may take only part of
// the data. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
void SendAll(int fd, const std::string& data, std::uint32_t timeoutMs) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFd(fd, POLLOUT, timeoutMs)) throw std::runtime_error("Sending to the support endpoint timed out.");
            continue;
        }
        // Any other error, or a send that returns 0, ends the post with an exception.
        throw std::runtime_error("The support endpoint closed the connection while the map was sent.");
    }
}

// The answer's head (status line and headers), bounded in size and time.
std::string ReceiveHead(int fd, std::uint32_t timeoutMs) {
    std::string head;
    char buf[4096];
    // Stops at the blank line that ends the headers or at the size cap; any body is never waited
    // for. Each read gets the full timeout again, so a server that trickles bytes can stretch the
    // total wait.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxAnswerHead) {
        if (!WaitFd(fd, POLLIN, timeoutMs)) throw std::runtime_error("The support endpoint did not answer in time.");
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            head.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        break;  // closed: what arrived is the answer
    }
    return head;
}

}  // namespace

bool ParseHttpUrl(const std::string& url, THttpUrl& out) {
    const std::string scheme = "http://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    std::string rest = url.substr(scheme.size());
    // The fragment never goes to the server.
    rest = rest.substr(0, rest.find('#'));
    // The host and port end at the path or the query; without a port the port is 80, without a path "/".
    const std::size_t end = rest.find_first_of("/?");
    std::string hostPort = rest.substr(0, end);
    // out is reset only after the scheme checks, so a false return before this line leaves the
    // caller's THttpUrl as it was, and a later one leaves it partly filled.
    out = THttpUrl{};
    if (end != std::string::npos) out.Path = rest[end] == '?' ? "/" + rest.substr(end) : rest.substr(end);
    // Anything holding '@' (user information) is refused rather than parsed.
    if (hostPort.empty() || hostPort.find('@') != std::string::npos) return false;
    // Bracketed IPv6 literal: Host gets the text between the brackets, and only ":port" may follow
    // the closing one. "[::1]:8080" gives Host "::1" and Port "8080", while "[::1]x" is refused.
    if (hostPort[0] == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string::npos) return false;
        out.Host = hostPort.substr(1, close - 1);
        const std::string after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            out.Port = after.substr(1);
        }
    } else {
        // The first colon splits host from port, so an unbracketed IPv6 address yields an empty
        // host or a port that is not numeric, and it is refused below.
        const std::size_t colon = hostPort.find(':');
        out.Host = hostPort.substr(0, colon);
        if (colon != std::string::npos) out.Port = hostPort.substr(colon + 1);
    }
    // An empty port ("host:") fails here, and the limit of five digits keeps stoi from overflowing
    // before the range check.
    if (out.Host.empty() || out.Port.empty() || out.Port.size() > 5) return false;
    for (char c : out.Port)
        if (c < '0' || c > '9') return false;
    const int port = std::stoi(out.Port);
    if (port < 1 || port > 65535) return false;
    // A space, a control character or DEL in the path would break the request line, so any of them
    // rejects the URL.
    for (char c : out.Path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    return true;
}

// Each part opens with "--" and the boundary, then its headers, a blank line, the raw data and
// CRLF; the closing delimiter adds a trailing "--". Data is copied unchanged, which is why the
// caller picks a boundary that no part contains.
std::string BuildMultipartBody(const std::vector<TFormPart>& parts, const std::string& boundary) {
    std::string body;
    for (const TFormPart& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.Name + "\"";
        // Only parts with a file name carry a Content-Type line; plain fields have just the
        // disposition.
        if (!p.FileName.empty()) {
            body += "; filename=\"" + p.FileName + "\"\r\nContent-Type: " +
                    (p.ContentType.empty() ? std::string("application/octet-stream") : p.ContentType);
        }
        body += "\r\n\r\n";
        body += p.Data;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

int HttpPostMultipart(const std::string& url, const std::vector<TFormPart>& parts, std::uint32_t timeoutMs,
                      std::string* statusLine) {
    THttpUrl u;
    if (!ParseHttpUrl(url, u)) throw std::runtime_error("The support endpoint is no http:// address.");
    // A boundary that no part contains.
    std::mt19937 rng(static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::string boundary;
    // At most ten boundaries are tried (attempts 0 to 9); when all of them clash, the last one is
    // used.
    for (int attempt = 0;; ++attempt) {
        boundary = "----dlms";
        // The fixed 8-character prefix and 24 hex digits taken from the low four bits of each draw
        // give a 32-character boundary.
        for (int i = 0; i < 24; ++i) boundary += "0123456789abcdef"[rng() & 15];
        bool clash = false;
        for (const TFormPart& p : parts) clash = clash || p.Data.find(boundary) != std::string::npos;
        if (!clash || attempt > 8) break;
    }
    const std::string body = BuildMultipartBody(parts, boundary);
    // A colon in the host can only come from a bracketed IPv6 literal, so the brackets are put
    // back for the Host header, and port 80 is left out of it.
    const bool v6 = u.Host.find(':') != std::string::npos;
    const std::string host = (v6 ? "[" + u.Host + "]" : u.Host) + (u.Port == "80" ? "" : ":" + u.Port);
    // Connection: close asks the server to end the exchange after its single reply.
    std::string request = "POST " + u.Path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUser-Agent: dlmscosem\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    request += body;

    TSocket s;
    ConnectTo(s, u, timeoutMs);
    SendAll(s.FFd, request, timeoutMs);
    const std::string head = ReceiveHead(s.FFd, timeoutMs);
    // A server that closes without sending anything gives an empty line, which fails the check
    // below.
    const std::string line = head.substr(0, head.find("\r\n"));
    // The line is handed out before it is checked, so a caller still sees what arrived when the
    // answer is rejected.
    if (statusLine) *statusLine = line;
    // "HTTP/1.x NNN reason"
    if (line.rfind("HTTP/", 0) != 0 || line.size() < 12 || line[8] != ' ')
        throw std::runtime_error("The support endpoint gave no HTTP answer.");
    int code = 0;
    for (int i = 9; i < 12; ++i) {
        if (line[static_cast<std::size_t>(i)] < '0' || line[static_cast<std::size_t>(i)] > '9')
            throw std::runtime_error("The support endpoint gave no HTTP answer.");
        code = code * 10 + (line[static_cast<std::size_t>(i)] - '0');
    }
    return code;
}

}  // namespace app
