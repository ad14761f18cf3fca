// An environment variable set (or unset) for as long as the object lives. The value before is
// given back when it goes, also when a failed assertion ends the test early, so no later test
// of the process inherits it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kxtest {

class ScopedEnv {
public:
    // `value` null: the variable is unset meanwhile.
    ScopedEnv(std::string name, const char *value) : name_(std::move(name)) {
        if (const char *old = getenv(name_.c_str())) old_ = old;
        if (value) setenv(name_.c_str(), value, 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(std::string name, const std::string &value) : ScopedEnv(std::move(name), value.c_str()) {}
    ~ScopedEnv() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    // The value before, if there was one.
    const std::optional<std::string> &before() const { return old_; }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace kxtest
