// A failure that escapes a member of the server's surface: the client gets a
// failing HRESULT, and the trace says which member lost what, and why.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/trace.h"
#include "server/module.h"

using namespace OrvaneHID;

namespace {

// Collect takes nothing but the line, so this one list is how traced text reaches the test; it
// outlives a single case and has to be cleared between cases.
std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}
void Collect(const std::string& line) { Lines().push_back(line); }

struct Case {
  const char* name;
  std::function<HRESULT()> body;
  HRESULT result;
  const char* traced;  // empty: no line
};

TEST(Guarded, AFailureBecomesAnHresultAndIsTracedWithWhatWasLost) {
  const Case cases[] = {
      {"answered", [] { return S_FALSE; }, S_FALSE, ""},
      {"out of memory", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY,
       "failure OpenDevice: std::bad_alloc; lost: the rest of the call; the client gets "
       "E_OUTOFMEMORY"},
      {"a failure with a text", []() -> HRESULT { throw std::runtime_error("the bus broke"); },
       E_UNEXPECTED,
       "failure OpenDevice: the bus broke; lost: the rest of the call; the client gets "
       "E_UNEXPECTED"},
      {"a failure without one", []() -> HRESULT { throw 7; }, E_UNEXPECTED,
       "failure OpenDevice: an unknown failure; lost: the rest of the call"},
  };
  platform::trace::SetSink(&Collect);
  platform::trace::SetLevel(platform::trace::Level::kCalls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines().clear();
    EXPECT_EQ(OrvaneHID::server::Guarded("OpenDevice", c.body), c.result);
    if (*c.traced == '\0') {
      EXPECT_TRUE(Lines().empty());
    } else {
      ASSERT_EQ(Lines().size(), 1u);
      EXPECT_NE(Lines()[0].find(c.traced), std::string::npos) << Lines()[0];
    }
  }
  platform::trace::SetLevel(platform::trace::Level::kOff);
  platform::trace::SetSink(nullptr);
}

}  // namespace
