// Closures handed to the GUI thread as events of the player's own. The event carries the
// closure; the GUI thread runs it and Qt deletes the event there, so a closure is built on the
// posting thread and only ever touched again, run and destroyed on the GUI thread. (A queued
// functor slot of Qt may instead be freed by whichever thread drops the last reference, behind
// Qt's own atomics.) Under ThreadSanitizer the hand-over is announced on the event's address.
#pragma once

#include <functional>

namespace lumra {

// Any thread: queues fn to run on the GUI thread. A closure the loop never reaches is
// destroyed unrun when the application goes.
void postToMain(std::function<void()> fn);

// GUI thread, once before other threads post (the model's constructor does it): makes the
// events' receiver there.
void prepareMainHop();

}  // namespace lumra
