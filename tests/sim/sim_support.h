// Test support: a simulator served on a thread over loopback, and the engine's client talking to it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dlms/QxCiphering.h"
#include "dlms/QxDLMSSecureClient.h"
#include "dlms/QxReplyData.h"
#include "tools/meter-sim/SimServer.h"

namespace simtest {

using dlms::TBytes;

// 2026-01-01 00:00:00 UTC.
constexpr int64_t kT0 = 1767225600000LL;

// Upper-case hex, high nibble first, two digits per byte.
inline std::string Hex(const TBytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

inline TBytes Bytes(const std::string& hex) { return dlms::TQxByteBuffer::HexToBytes(hex); }

// A simulator on its own thread, with a manual clock and a trace collected in memory.
class TSimRunner {
public:
    // The clock starts at kT0 and the meter is loaded against it; Listen runs before the thread
    // starts, so FWhere is known and connections can be made as soon as the constructor returns.
    explicit TSimRunner(metersim::TSimServerOptions options = {}, const std::string& xml = metersim::DefaultMeterXml())
        : FClock(kT0) {
        FMeter = metersim::LoadMeter(xml, FClock);
        // The trace callback runs on the server thread while tests read Trace on theirs, so both
        // sides take FTraceLock.
        options.FTrace = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(FTraceLock);
            FTrace.push_back(line);
        };
        FServer = std::make_unique<metersim::TSimServer>(*FMeter, options);
        FWhere = FServer->Listen();
        FThread = std::thread([this] { FServer->Run(); });
    }
    // Stop comes before join, since the thread ends only when Run returns.
    ~TSimRunner() {
        FServer->Stop();
        FThread.join();
    }
    // Parses the digits after the last ':' in FWhere, so "tcp:1234" gives 1234; PtyPath instead
    // drops the first four characters of FWhere.
    uint16_t Port() const { return static_cast<uint16_t>(std::stoi(FWhere.substr(FWhere.rfind(':') + 1))); }
    std::string PtyPath() const { return FWhere.substr(4); }
    // Returns a copy made under the lock, so the caller can use it while the server keeps
    // appending.
    std::vector<std::string> Trace() {
        std::lock_guard<std::mutex> lock(FTraceLock);
        return FTrace;
    }

    metersim::TManualClock FClock;
    std::unique_ptr<metersim::TSimMeter> FMeter;
    std::unique_ptr<metersim::TSimServer> FServer;
    std::string FWhere;

private:
    std::thread FThread;
    std::mutex FTraceLock;
    std::vector<std::string> FTrace;
};

// A byte pipe to the simulator: a TCP connection or the pseudo-terminal.
class TLine {
public:
    // Connects to the port on loopback and throws on failure; the descriptor is already stored in
    // l, so unwinding the throw closes it through the destructor.
    static std::unique_ptr<TLine> Tcp(uint16_t port) {
        auto l = std::make_unique<TLine>();
        l->FFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (connect(l->FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
        return l;
    }
    // O_NOCTTY keeps the device from becoming the controlling terminal, and raw mode passes every
    // byte unchanged without echo or line editing.
    static std::unique_ptr<TLine> Pty(const std::string& path) {
        auto l = std::make_unique<TLine>();
        l->FFd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (l->FFd < 0) throw std::runtime_error("cannot open " + path);
        termios t{};
        tcgetattr(l->FFd, &t);
        cfmakeraw(&t);
        tcsetattr(l->FFd, TCSANOW, &t);
        return l;
    }
    ~TLine() {
        if (FFd >= 0) close(FFd);
    }
    // write may accept only part of the buffer, so the loop resends the rest; an error or a
    // zero-byte write throws.
    void Send(const TBytes& b) {
        std::size_t at = 0;
        while (at < b.size()) {
            const ssize_t n = write(FFd, b.data() + at, b.size() - at);
            if (n <= 0) throw std::runtime_error("write failed");
            at += static_cast<std::size_t>(n);
        }
    }
    // Bytes that arrive within the timeout (empty when none); throws when the peer closed.
    TBytes Receive(int timeoutMs) {
        // A poll timeout and a poll error both give an empty result; at most 8192 bytes are read
        // per call.
        pollfd p{FFd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return {};
        uint8_t buf[8192];
        const ssize_t n = read(FFd, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("closed");
        return TBytes(buf, buf + n);
    }
    int FFd = -1;
};

// The engine's client on a line: each exchange sends the messages and collects the reply, asking for more
// (RR or next block) as the client says.
class TSimClient {
public:
    TSimClient(std::unique_ptr<TLine> line, dlms::TInterfaceType type, int32_t client, int32_t server,
               bool logicalNames = true)
        : FLine(std::move(line)) {
        FClient.SetInterfaceType(type);
        FClient.SetClientAddress(client);
        FClient.SetServerAddress(server);
        FClient.SetUseLogicalNameReferencing(logicalNames);
        // Server addresses above 0x7F do not fit in one byte: up to 0x3FFF they take 2 bytes,
        // above that 4, so 0x4000 uses 4.
        if (server > 0x7F) FClient.Settings().FServerAddressSize = server > 0x3FFF ? 4 : 2;
    }

    // The reply is cleared first, and each message's reply is received before the next is sent;
    // while the reply says more data follows, ReceiverReady supplies the follow-up messages.
    dlms::TQxReplyData& Exchange(const std::vector<TBytes>& messages, int timeoutMs = 3000) {
        FReply.Clear();
        for (const TBytes& m : messages) {
            FLine->Send(m);
            Receive(timeoutMs);
        }
        while (FReply.IsMoreData()) {
            for (const TBytes& m : FClient.ReceiverReady(FReply.FMoreData)) {
                FLine->Send(m);
                Receive(timeoutMs);
            }
        }
        return FReply;
    }

    // Bytes build up in FIn across reads; after parsing, the consumed prefix up to Position is
    // erased and an incomplete frame waits for more bytes, and a read that times out throws.
    void Receive(int timeoutMs) {
        for (;;) {
            TBytes more = FLine->Receive(timeoutMs);
            if (more.empty()) throw std::runtime_error("timeout");
            FIn.insert(FIn.end(), more.begin(), more.end());
            dlms::TQxByteBuffer b(FIn);
            try {
                FClient.GetData(b, FReply, nullptr);
            } catch (...) {
                FIn.clear();  // the frame that failed is gone, as in the application's receive buffer
                throw;
            }
            FIn.erase(FIn.begin(), FIn.begin() + b.Position());
            if (FReply.FComplete) return;
        }
    }

    // Link, association and the authentication step.
    void Open() {
        // Only HDLC needs the SNRM and UA exchange before the association; the authentication step
        // runs after AARE only when the settings require it, and a non-zero error throws.
        if (FClient.GetInterfaceType() == dlms::TInterfaceType::HDLC) {
            auto& r = Exchange(FClient.SNRMRequest());
            FClient.ParseUAResponse(r.FData);
        }
        auto& aare = Exchange(FClient.AARQRequest());
        FClient.ParseAAREResponse(aare.FData);
        if (FClient.Settings().FIsAuthenticationRequired) {
            auto& r = Exchange(FClient.GetApplicationAssociationRequest());
            if (r.FError != 0) throw std::runtime_error("authentication refused: " + std::to_string(r.FError));
            FClient.ParseApplicationAssociationResponse(r.FData);
        }
    }

    // Reads one attribute of the object with the given logical name, with an optional access
    // selector, and throws with the data-access-result code when the meter refuses.
    dlms::TDlmsValue Get(const std::string& ln, uint16_t classId, int attribute, const dlms::TQxByteBuffer* access = nullptr) {
        auto& r = Exchange(FClient.Read(dlms::TDlmsValue(ln), classId, attribute, access));
        if (r.FError != 0) throw std::runtime_error("data-access-result " + std::to_string(r.FError));
        return r.FValue;
    }

    std::unique_ptr<TLine> FLine;
    dlms::TQxDLMSSecureClient FClient;
    dlms::TQxReplyData FReply;
    TBytes FIn;
};

}  // namespace simtest
