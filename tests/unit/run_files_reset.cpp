// Every unit test starts as a run of its own: the files that an earlier test
// read or wrote are forgotten, since their inodes may come back under new
// names.
#include <gtest/gtest.h>

#include "host/run_files.hpp"

namespace {

class forget_run_files : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { kivo::detail::reset_run_files(); }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new forget_run_files);
    return true;
}();

}  // namespace
