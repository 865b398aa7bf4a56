#include "simulator/service/channel.h"

#include <algorithm>

namespace useal::simulator {
namespace {

constexpr size_t kLargestRead = 1 << 20;

uint32_t FrameSize(const uint8_t (&header)[4]) {
    return header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
}

} // namespace

Channel::Io::Io() {
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

Channel::Io::~Io() {
    CloseHandle(overlapped.hEvent);
}

Channel::Channel(HANDLE pipe, size_t largestFrame) : m_pipe(pipe), m_largestFrame(largestFrame) {}

Channel::~Channel() {
    _Abandon(m_read);
    _Abandon(m_write);
    CloseHandle(m_pipe);
}

std::unique_ptr<Channel> Channel::Connect(const wchar_t* name, size_t largestFrame) {
    // Identification only: the service has no business acting as its client.
    constexpr DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            return std::make_unique<Channel>(pipe, largestFrame);
        // The service keeps an instance listening, so the pipe is busy only while it makes the next one.
        if (GetLastError() != ERROR_PIPE_BUSY)
            return nullptr;
        WaitNamedPipeW(name, 100);
    }
    return nullptr;
}

bool Channel::Send(ByteView message, HANDLE stop) {
    const std::lock_guard sending(m_sending);
    Bytes frame(4 + message.size());
    const auto size = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<uint8_t>(size >> 8 * i);
    std::ranges::copy(message, frame.begin() + 4);

    for (size_t sent = 0; sent < frame.size();) {
        const auto chunk = static_cast<DWORD>(std::min(frame.size() - sent, kLargestRead));
        if (!WriteFile(m_pipe, frame.data() + sent, chunk, nullptr, &m_write.overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        m_write.pending = true;
        const HANDLE handles[] = {m_write.overlapped.hEvent, stop};
        if (WaitForMultipleObjects(stop ? 2 : 1, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
            _Abandon(m_write);
            return false;
        }
        m_write.pending = false;
        DWORD written = 0;
        if (!GetOverlappedResult(m_pipe, &m_write.overlapped, &written, FALSE) || written == 0)
            return false;
        sent += written;
    }
    return true;
}

Channel::Received Channel::Receive(Bytes& frame, HANDLE stop, HANDLE wake, DWORD timeout) {
    if (m_broken)
        return Received::Broken;
    auto interrupted = [&](Step step) {
        if (step == Step::Stopped || step == Step::Broken) {
            _Abandon(m_read);
            m_broken = true;
        }
        return step == Step::Woken      ? Received::Woken
               : step == Step::TimedOut ? Received::TimedOut
               : step == Step::Stopped  ? Received::Stopped
                                        : Received::Broken;
    };
    if (m_headerGot < sizeof m_header) {
        if (const Step step = _Read(m_header, sizeof m_header, m_headerGot, stop, wake, timeout); step != Step::Done)
            return interrupted(step);
        if (FrameSize(m_header) > m_largestFrame)
            return interrupted(Step::Broken);
        m_body.assign(FrameSize(m_header), 0);
        m_bodyGot = 0;
    }
    if (const Step step = _Read(m_body.data(), m_body.size(), m_bodyGot, stop, wake, timeout); step != Step::Done)
        return interrupted(step);
    frame = std::move(m_body);
    m_body = {};
    m_headerGot = 0;
    return Received::Frame;
}

Channel::Step Channel::_Read(uint8_t* into, size_t size, size_t& got, HANDLE stop, HANDLE wake, DWORD timeout) {
    while (got < size) {
        if (!m_read.pending) {
            const auto chunk = static_cast<DWORD>(std::min(size - got, kLargestRead));
            if (!ReadFile(m_pipe, into + got, chunk, nullptr, &m_read.overlapped) && GetLastError() != ERROR_IO_PENDING)
                return Step::Broken;
            m_read.pending = true;
        }
        HANDLE handles[3] = {m_read.overlapped.hEvent};
        DWORD count = 1;
        const DWORD stopIndex = stop ? count : MAXDWORD;
        if (stop)
            handles[count++] = stop;
        const DWORD wakeIndex = wake ? count : MAXDWORD;
        if (wake)
            handles[count++] = wake;

        const DWORD waited = WaitForMultipleObjects(count, handles, FALSE, timeout);
        if (waited == WAIT_OBJECT_0) {
            m_read.pending = false;
            DWORD transferred = 0;
            if (!GetOverlappedResult(m_pipe, &m_read.overlapped, &transferred, FALSE) || transferred == 0)
                return Step::Broken;
            got += transferred;
        } else if (waited == WAIT_OBJECT_0 + stopIndex) {
            return Step::Stopped;
        } else if (waited == WAIT_OBJECT_0 + wakeIndex) {
            return Step::Woken;
        } else if (waited == WAIT_TIMEOUT) {
            return Step::TimedOut;
        } else {
            return Step::Broken;
        }
    }
    return Step::Done;
}

void Channel::_Abandon(Io& io) {
    if (!io.pending)
        return;
    CancelIoEx(m_pipe, &io.overlapped);
    DWORD transferred = 0;
    GetOverlappedResult(m_pipe, &io.overlapped, &transferred, TRUE);
    io.pending = false;
}

} // namespace useal::simulator
