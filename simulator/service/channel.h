// One end of a pipe between the smart-card service and a client, carrying frames: a 32-bit length, then the message.
// Every wait can be cut short by a stop event, so that neither side hangs on a peer that went away or never answers.
#pragma once

#include "simulator/service/wire.h"

#include <windows.h>

#include <memory>
#include <mutex>

namespace useal::simulator {

class Channel {
public:
    // Takes over a pipe handle opened for overlapped I/O.
    Channel(HANDLE pipe, size_t largestFrame);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The client's end. Null when no server listens under the name; GetLastError then says why.
    static std::unique_ptr<Channel> Connect(const wchar_t* name, size_t largestFrame);

    // A whole frame, or false when the other end is gone or `stop` was signalled. Safe beside a Receive in progress.
    bool Send(ByteView message, HANDLE stop = nullptr);

    enum class Received { Frame, Woken, TimedOut, Stopped, Broken };
    // Waits for the next frame. A wake-up or a time-out leaves a frame that has begun to arrive in place for the next
    // call; a stop or a frame longer than the limit ends the channel.
    Received Receive(Bytes& frame, HANDLE stop = nullptr, HANDLE wake = nullptr, DWORD timeout = INFINITE);

private:
    struct Io {
        Io();
        ~Io();
        OVERLAPPED overlapped{};
        bool pending = false;
    };

    enum class Step { Done, Woken, TimedOut, Stopped, Broken };
    Step _Read(uint8_t* into, size_t size, size_t& got, HANDLE stop, HANDLE wake, DWORD timeout);
    void _Abandon(Io& io);

    HANDLE m_pipe;
    size_t m_largestFrame;
    bool m_broken = false;

    Io m_read;
    uint8_t m_header[4] = {};
    size_t m_headerGot = 0;
    Bytes m_body;
    size_t m_bodyGot = 0;

    std::mutex m_sending;
    Io m_write;
};

} // namespace useal::simulator
