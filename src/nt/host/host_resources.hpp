// Host resources that adapters backed by real devices hold: file descriptors (a TAP device, a
// packet socket, a capture handle, an event descriptor) and threads (their readers). Each is
// counted while it lives; the machine's teardown reports any still held as
// "teardown.host-descriptors" or "teardown.host-threads", naming what holds them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace vesk::nt::host {

enum class Kind { Descriptor, Thread };

// One counted resource: counted from construction to destruction (or release by moving away).
class Counted {
public:
    Counted() = default;
    Counted(Kind kind, std::string what);
    ~Counted();
    Counted(Counted&& other) noexcept;
    Counted& operator=(Counted&& other) noexcept;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    void Release() noexcept;
    Kind kind_ = Kind::Descriptor;
    unsigned long id_ = 0;  // 0: counts nothing
};

// A file descriptor, closed and uncounted when destroyed. -1 holds nothing.
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(int fd, std::string what);
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void Reset() noexcept;

private:
    int fd_ = -1;
    Counted counted_;
};

// A thread started through the scheduler layer, joined and uncounted when destroyed.
class Thread {
public:
    Thread() = default;
    Thread(std::string name, std::function<void()> body);
    ~Thread() { Join(); }
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void Join() noexcept;
    bool Joinable() const noexcept { return thread_.joinable(); }

private:
    std::thread thread_;
    Counted counted_;
};

// What is held now, for tests and reports.
std::size_t Held(Kind kind) noexcept;

}  // namespace vesk::nt::host
