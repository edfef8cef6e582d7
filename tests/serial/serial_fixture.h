// A fresh emulated PC for each test, with a hand-driven line on every COM
// port, so nothing outside the process is opened.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "line_manual.h"
#include "platform/host/machine/pc_emulator.h"
#include "serial/link.h"
#include "test_surroundings.h"

struct SerialFixture : ::testing::Test {
    ManualLine* lines[PC_COM_PORTS] = {};

    void SetUp() override
    {
        test_fresh_machine();
        for (int com = 1; com <= PC_COM_PORTS; ++com) {
            auto line = std::make_unique<ManualLine>();
            lines[com - 1] = line.get();
            pc_emulator_attach_line(com, std::move(line));
        }
    }

    void TearDown() override { test_fresh_machine(); }

    ManualLine& line(int com) { return *lines[com - 1]; }

    static LinkSettings defaults() { return LinkSettings{1, 0, 7, 8, 0, 1}; }
};
