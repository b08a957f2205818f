// A fresh working folder for each test: fill_chunk writes its chunk file in the working folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

class in_work_dir : public testing::Test
{
  protected:
    void SetUp() override
    {
        std::random_device seed;
        dir_ = std::filesystem::temp_directory_path() / ("hexsend-test-" + std::to_string(seed()));
        std::filesystem::create_directories(dir_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(dir_);
    }

    static void write_file(const std::string& name, const std::string& text)
    {
        std::ofstream(name, std::ios::binary) << text;
    }
    // Read in text mode, as the tool writes it: line ends come back as '\n' on every platform.
    static std::string read_file(const std::string& name)
    {
        std::ifstream in(name);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    std::filesystem::path dir_;
    std::filesystem::path previous_;
};
