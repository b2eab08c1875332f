// The files of one run, told apart by device and inode: status records made
// here give two files the same inode number on different devices, as a file
// on a tmpfs and one in the working directory may have.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "host/run_files.hpp"
#include "unit_helpers.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

struct stat regular_file(dev_t dev, ino_t ino)
{
    struct stat st{};
    st.st_mode = S_IFREG | 0644;
    st.st_dev = dev;
    st.st_ino = ino;
    return st;
}

const std::string refused_key = "kivo: output out is the same file as input key\n";

}  // namespace

TEST(RunFiles, AnInputIsKnownByDeviceAndInode)
{
    note_input(regular_file(7, 1234), "key", input_role::key);
    // The same inode number on another device is another file.
    EXPECT_EQ(failure_of([] {
                  EXPECT_EQ(input_replaced_by(regular_file(8, 1234), "out", output_policy::may_replace_data),
                            nullptr);
              }),
              "(no failure)");
    EXPECT_FALSE(is_run_input(regular_file(8, 1234)));
    EXPECT_FALSE(is_run_input(regular_file(7, 1235)));
    // The same file is found, and refused as an output over a key.
    EXPECT_TRUE(is_run_input(regular_file(7, 1234)));
    EXPECT_EQ(failure_of([] { input_replaced_by(regular_file(7, 1234), "out", output_policy::may_replace_data); }),
              refused_key);
}

TEST(RunFiles, AnOutputNamedFirstIsKnownByDeviceAndInode)
{
    scratch_dir dir;
    const std::string out = dir / "out";
    write_file(out, "existing\n");
    struct stat st;
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    note_output(out.c_str(), output_policy::may_replace_data);
    // An input read later with the output's inode number on another device.
    EXPECT_EQ(failure_of([&] { note_input(regular_file(st.st_dev + 1, st.st_ino), "key", input_role::key); }),
              "(no failure)");
    EXPECT_EQ(failure_of([&] { note_input(regular_file(st.st_dev, st.st_ino), "key", input_role::key); }),
              "kivo: output " + out + " is the same file as input key\n");
    forget_output(out.c_str());
}

TEST(RunFiles, StandardOutputOverAnyInputIsRefused)
{
    // A message may be replaced by a named output, written aside; standard
    // output is written where it stands, so it may replace nothing.
    note_input(regular_file(7, 99), "msg", input_role::data);
    EXPECT_EQ(failure_of([] { input_replaced_by(regular_file(7, 99), "-", output_policy::may_replace_data); }),
              "kivo: output - is the same file as input msg\n");
    EXPECT_EQ(failure_of([] {
                  EXPECT_NE(input_replaced_by(regular_file(7, 99), "msg", output_policy::may_replace_data), nullptr);
              }),
              "(no failure)");
}
