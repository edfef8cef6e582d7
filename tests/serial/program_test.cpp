// The built program refusing a malformed line setting: one line naming the
// setting on its output, and exit status 1.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(LineSettings, TheProgramEndsWithStatusOneOnAMalformedSetting)
{
    char directory[] = "/tmp/tovrel-refused-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string output = std::string(directory) + "/output";
    for (const char* environment : {"TOVREL_COM1=tcp:127.0.0.1:99999", "TOVREL_COM1=loopback TOVREL_PACE=abc"}) {
        SCOPED_TRACE(environment);
        const std::string command = std::string("cd ") + directory + " && env " + environment + " " TOVREL_BINARY
                                    " </dev/null >" + output + " 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::ifstream file(output);
        std::stringstream text;
        text << file.rdbuf();
        const std::string wanted = std::strstr(environment, "PACE") ? "TOVREL_PACE=abc: expected 0 or 1"
                                                                    : "TOVREL_COM1=tcp:127.0.0.1:99999): port 99999";
        EXPECT_NE(text.str().find(wanted), std::string::npos) << text.str();
    }
    unlink(output.c_str());
    rmdir(directory);
}

}  // namespace
