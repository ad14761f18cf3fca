#include "Lumra/MainHop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#if defined(KX_TSAN)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

namespace lumra {

namespace {

QEvent::Type hopType() {
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

class HopEvent final : public QEvent {
public:
    explicit HopEvent(std::function<void()> fn) : QEvent(hopType()), fn(std::move(fn)) {}
    std::function<void()> fn;
};

class HopTarget final : public QObject {
public:
    bool event(QEvent *e) override {
        if (e->type() != hopType()) return QObject::event(e);
        auto fn = std::move(static_cast<HopEvent *>(e)->fn);
        if (fn) fn();
        return true;
    }
};

// Lives for the process on the application's thread.
HopTarget &target() {
    static HopTarget *t = [] {
        auto *made = new HopTarget;
        if (auto *app = QCoreApplication::instance()) made->moveToThread(app->thread());
        return made;
    }();
    return *t;
}

#if defined(KX_TSAN)
// Runs on the receiving thread as Qt starts to deliver any event, before the application's
// event filters (the keyboard's reads every event) see it: the first read of a hop event must
// come after its acquire. An address nothing released on costs a look-up.
bool acquireEvent(void **data) {
    __tsan_acquire(data[1]);  // {receiver, event, result}
    return false;             // delivery goes on
}
#endif

}  // namespace

void prepareMainHop() {
#if defined(KX_TSAN)
    static const bool hooked = QInternal::registerCallback(QInternal::EventNotifyCallback, acquireEvent);
    (void)hooked;
#endif
    target();
}

void postToMain(std::function<void()> fn) {
    auto *event = new HopEvent(std::move(fn));
#if defined(KX_TSAN)
    __tsan_release(event);  // before the post: the GUI thread may run and free it at once
#endif
    QCoreApplication::postEvent(&target(), event);
}

}  // namespace lumra
