// The model over a settings file with values of the wrong type: each is noted with its key, a
// switch the user may have turned off stays off (the performance report above all), and the
// user's value stays in the file.
#include <gtest/gtest.h>

#include <fstream>

#include "files_support.h"
#include "model_support.h"

namespace {

TEST(PlayerFiles, WrongTypesNeverTurnOnWhatTheUserTurnedOff) {
    struct Case {
        const char *file;
        bool reportOn;
        bool sharp;
        int height;
        const char *noted;  // a word of the note, "" for none
        const char *why;
    };
    const Case cases[] = {
        {"{}", true, true, 1080, "", "nothing stored: the defaults"},
        {R"({"telemetryEnabled":false})", false, true, 1080, "", "switched off"},
        {R"({"telemetryEnabled":"false"})", false, true, 1080, "\"telemetryEnabled\"", "a text: sent a report before"},
        {R"({"telemetryEnabled":0})", false, true, 1080, "\"telemetryEnabled\"", "a number"},
        {R"({"telemetryEnabled":null})", false, true, 1080, "\"telemetryEnabled\"", "null"},
        {R"({"telemetryEnabled":true})", true, true, 1080, "", "switched on"},
        {R"({"sharpScaling":"false"})", true, false, 1080, "\"sharpScaling\"", "a text where a Bool belongs"},
        {R"({"profile":"720p"})", true, true, 1080, "\"profile\"", "a text where the profile belongs"},
        {R"({"profile":{"width":1280,"height":"720","fps":60,"bitrateKbps":15000,"codec":"h264"}})", true, true, 1080,
         "\"height\" must be a whole number", "a profile that does not decode"},
    };
    for (const Case &c : cases) {
        kxtest::ModelRig rig;
        std::filesystem::create_directories(rig.dir.path() + "/config/Lumra");
        kxtest::writeAll(rig.services.settingsPath, c.file);
        auto &m = rig.make();
        EXPECT_EQ(m.telemetry().enabled(), c.reportOn) << c.why;
        EXPECT_EQ(m.sharpScaling(), c.sharp) << c.why;
        EXPECT_EQ(m.profile().height, c.height) << c.why;
        std::string log;
        for (const auto &line : m.messages()) log += line + "\n";
        if (*c.noted) EXPECT_NE(log.find(c.noted), std::string::npos) << c.why << ": " << log;
        else EXPECT_EQ(log.find("The setting"), std::string::npos) << c.why << ": " << log;
        EXPECT_EQ(kxtest::readAll(rig.services.settingsPath), c.file) << c.why << ": the user's value stays";
    }
}

}  // namespace
