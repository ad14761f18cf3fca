// Facts about this computer that the model, the control channel and the performance report
// read: the power source, the thermal level, the hardware model, the system version and the
// main screen's refresh rate. Each reads the system afresh; the sysfs readers take the root
// folder so tests can give them prepared trees. Any thread, except screenRate() (GUI thread).
#pragma once

#include <optional>
#include <string>

namespace lumra::SystemFacts {

// Thermal levels, as the report and "status" name them.
enum Thermal { nominal = 0, fair = 1, serious = 2, critical = 3 };
// "nominal", "fair", "serious", "critical"; above 3 is "critical", below 0 "nominal".
const char *thermalName(int level);

// True when KX_TEST_ON_BATTERY is set (any value, empty included); otherwise true exactly
// when a battery is present and no mains or USB supply is online.
bool onBattery();
bool onBattery(const std::string &sysRoot);

// The highest level over every thermal zone: a reached "active" trip point is fair, "passive"
// serious, "hot" or "critical" critical. Nominal when nothing can be read.
int thermalLevel();
int thermalLevel(const std::string &sysRoot);

// DMI product name (with the vendor in front when it adds something), else "unknown".
std::string hardwareModel();
std::string hardwareModel(const std::string &sysRoot);

// The kernel release as major.minor.patch ("6.1.0" for "6.1.0-13-amd64"); missing parts are 0.
std::string osVersion();
std::string osVersionFromRelease(const std::string &release);

// The main screen's refresh rate in Hz (60 without a screen). One function for the model and
// the output picker, so tests can set the rate for both. GUI thread.
double screenRate();
void setScreenRateForTesting(std::optional<double> hz);

}  // namespace lumra::SystemFacts
