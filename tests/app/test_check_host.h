#pragma once
// The check host of the app's test program, started by its main before
// GoogleTest or any test makes a thread (tests/app/main.cpp).

#include "app/check_host.h"

namespace trel::testing {

const CheckHost& TestCheckHost();

}  // namespace trel::testing
