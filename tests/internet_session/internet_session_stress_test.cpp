// The internet route's threads under ThreadSanitizer: the session, registration, control over
// reliable UDP with its resend thread, and the stream on the data socket, stopped at points
// spread over the whole set-up. Every run ends in exactly one quit event and a join.
#include <gtest/gtest.h>

#include "internet_session_support.h"

using namespace kxtest;

TEST(InternetSessionStress, StopsAnywhereEndOnce) {
    const int delays_ms[] = {0, 2, 10, 30, 80, 150, 300, 600};
    for (int delay : delays_ms) {
        SCOPED_TRACE(delay);
        Rig rig;
        kxsim::Console console(rig.config);
        ASSERT_TRUE(start_console(console));
        {
            StreamRun s(kx::VideoCodec::h264);
            VelnorHolepunchSession *hp = rig.holepunch(s.run.logs.log(), false, false);
            ASSERT_NE(hp, nullptr);
            ASSERT_EQ(s.start(rig.params(hp)), VELNOR_ERR_SUCCESS);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            s.run.stop();
            const SeenEvent quit = s.run.finish();
            // A stop wins, unless the session had already ended on its own.
            EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STOPPED) << quit.text.value_or("");
        }
        console.stop();
    }
}
