// The built program refusing a malformed line setting: one line naming the
// setting on its output, and exit status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Each environment holds one bad setting. The second gives COM1 a valid line, so TOVREL_PACE is
// what gets refused.
TEST(LineSettings, TheProgramEndsWithStatusOneOnAMalformedSetting)
{
    TempDir directory("tovrel-refused");
    for (const std::vector<std::string>& environment :
         {std::vector<std::string>{"TOVREL_COM1=tcp:127.0.0.1:99999"},
          std::vector<std::string>{"TOVREL_COM1=loopback", "TOVREL_PACE=abc"}}) {
        SCOPED_TRACE(environment.back());
        ChildProcess::Options options;
        options.env = environment;
        // Settings inherited from the tester's own shell could otherwise change the result.
        options.unset = {"TOVREL_*"};
        options.directory = directory.path();
        // The message is found whichever of the two output streams it was written to.
        options.errors = ChildProcess::Errors::MERGE;
        ChildProcess program({TOVREL_BINARY}, options);
        EXPECT_EQ(program.finish(), 1);
        // The number of entries tells the two cases apart. 99999 is above 65535, the highest TCP
        // port.
        const std::string wanted = environment.size() == 2 ? "TOVREL_PACE=abc: expected 0 or 1"
                                                           : "TOVREL_COM1=tcp:127.0.0.1:99999): port 99999";
        EXPECT_NE(program.output().find(wanted), std::string::npos) << program.output();
    }
}

}  // namespace
