/*
 * Senders append notes to one list under a mutex and wake the waiters on its condition variable;
 * readers copy or drain the same list under that mutex. A wait scans the list from its start at
 * each wakeup, so a note recorded before the wait began still satisfies it until take() removes
 * it.
 */
#include "support/notifications.h"

#include "support/threads.h"

#include <chrono>

namespace kelvo::test {

std::ostream& operator<<(std::ostream& out, const Notification& n) {
    return out << "(" << n.code << ", " << n.sub << ", \"" << n.message << "\")";
}

// user must point to a live NotificationLog, since the cast is unchecked. The thread name is read
// here because this runs on the sender's thread.
void NotificationLog::record(u32 code, u32 sub, const char* message, void* user, StoryManager* manager) {
    NotificationLog* log = static_cast<NotificationLog*>(user);
    Notification note{code, sub, message != nullptr ? message : "", currentThreadName()};
    std::lock_guard<std::mutex> hold(log->m_lock);
    log->m_notes.push_back(std::move(note));
    log->m_manager = manager;
    log->m_changed.notify_all();
}

std::vector<Notification> NotificationLog::take() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<Notification> out;
    out.swap(m_notes);
    return out;
}

std::vector<Notification> NotificationLog::peek() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_notes;
}

// match runs with m_lock held, so it must not call back into this log: the mutex is not recursive.
bool NotificationLog::waitFor(const std::function<bool(const Notification&)>& match, double seconds) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::duration<double>(seconds), [&] {
        for (const Notification& n : m_notes) {
            if (match(n)) {
                return true;
            }
        }
        return false;
    });
}

bool NotificationLog::waitForCode(u32 code, double seconds) {
    return waitFor([code](const Notification& n) { return n.code == code; }, seconds);
}

StoryManager* NotificationLog::lastManager() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_manager;
}

} // namespace kelvo::test
