// The pipes of the service: one for PC/SC clients, a connection per context, and one for tests. Each connection has
// a thread of its own; all of them end when the stop event is signalled.
#pragma once

#include "simulator/service/resource_manager.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace useal::simulator {

class Channel;

class Server {
public:
    Server(ResourceManager& manager, HANDLE stop);
    // Waits for every connection to end; the stop event must have been signalled.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Takes both pipe names and listens. False when another process holds one of them.
    bool Start();

private:
    void _Listen(HANDLE pipe, const wchar_t* name, bool control);
    void _Serve(std::unique_ptr<Channel> channel, bool control);
    void _ServeClient(Channel& channel);
    void _ServeControl(Channel& channel);

    ResourceManager& m_manager;
    HANDLE m_stop;
    std::thread m_listeners[2];
    std::mutex m_lock;
    std::condition_variable m_ended;
    unsigned m_connections = 0;
};

} // namespace useal::simulator
