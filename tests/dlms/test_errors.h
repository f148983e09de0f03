// What a call raised, for tables of cases that compare errors as text.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "dlms/QxExceptions.h"

namespace errortest {

// The message of what f raises; "" when it raises nothing.
inline std::string MessageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// "kind: message" of what f raises ("dlms" for the engine's protocol errors, "arg" for argument errors,
// "error" for any other); "" when it raises nothing.
inline std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const dlms::TQxDLMSException& e) {
        return std::string("dlms: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("arg: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    return "";
}

}  // namespace errortest
