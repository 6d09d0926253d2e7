#pragma once
// The one recorder of what a story manager or the player reports to the host
// (code, sub, message), with the name of the thread that sent each, and a
// bounded wait for a report to arrive.

#include "engine/core/types.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {
class StoryManager;
}

namespace kelvo::test {

// One notification as the host would get it; a null message reads as "".
// Equality leaves the sending thread out.
struct Notification {
    Notification() = default;
    Notification(u32 c, u32 s, std::string m, std::string t = std::string())
        : code(c), sub(s), message(std::move(m)), thread(std::move(t)) {}

    u32 code = 0;
    u32 sub = 0;
    std::string message;
    std::string thread; // the sender's thread name

    bool operator==(const Notification& other) const {
        return code == other.code && sub == other.sub && message == other.message;
    }
};
std::ostream& operator<<(std::ostream& out, const Notification& n);

// Install with manager.setCallback(&NotificationLog::record, &log), or pass
// record and &log as a prepare's callback. Any thread.
class NotificationLog {
public:
    static void record(u32 code, u32 sub, const char* message, void* user, StoryManager* manager);

    // Everything recorded since the last take, and forgets it.
    std::vector<Notification> take();
    // Everything recorded since the last take, kept.
    std::vector<Notification> peek();
    // Waits (bounded) until a notification not yet taken matches; false when
    // none did in time.
    bool waitFor(const std::function<bool(const Notification&)>& match, double seconds = 20.0);
    // Waits for one with this code (and sub when it is given).
    bool waitForCode(u32 code, double seconds = 20.0);
    // The manager of the last notification.
    StoryManager* lastManager();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Notification> m_notes;
    StoryManager* m_manager = nullptr;
};

} // namespace kelvo::test
