#include "domain/catalogue.hpp"

#include <gtest/gtest.h>

namespace tessivar::domain {
namespace {

TEST(Catalogue, HoldsExactlyTheSevenFlavorsAndTwoAllocations) {
  EXPECT_EQ(Flavors().size(), 7u);
  EXPECT_EQ(Allocations().size(), 2u);
  EXPECT_EQ(JupyterSciPy().Image, "quay.io/jupyter/scipy-notebook:2025-09-16");
  EXPECT_EQ(OpenVSCode().Image, "gitpod/openvscode-server:1.103.1");
  EXPECT_EQ(OpenVSCode().Port, "3000/tcp");
  EXPECT_EQ(NVIDIAPyTorch().Image, "nvcr.io/nvidia/pytorch:25.08-py3");
  EXPECT_EQ(JupyterPyTorch().Description, JupyterTensorflow().Description);
  EXPECT_FLOAT_EQ(LookupAllocation("tiny")->CPUs, 1.5f);
  EXPECT_EQ(static_cast<int>(LookupAllocation("tiny")->CPUs), 1);
  EXPECT_FLOAT_EQ(LookupAllocation("small")->Memory, 8.0f);
}

TEST(Catalogue, LookupsAreExact) {
  EXPECT_TRUE(LookupFlavor("jupyter/scipy"));
  EXPECT_FALSE(LookupFlavor("Jupyter/SciPy"));
  EXPECT_FALSE(LookupFlavor(""));
  EXPECT_TRUE(LookupAllocation("small"));
  EXPECT_FALSE(LookupAllocation("small "));
}

// The notebooks name no token: they take it from the environment the back end sets.
TEST(Catalogue, CommandBuildersGiveTheArgumentLists) {
  EXPECT_EQ(JupyterR().Command("7"),
            (std::vector<std::string>{"start-notebook.py", "--NotebookApp.password=''", "--ServerApp.base_url=/_/7/"}));
  EXPECT_EQ(OpenVSCode().Command("12"),
            (std::vector<std::string>{"--server-base-path=/_/12/", "--telemetry=off"}));
  EXPECT_EQ(NVIDIAPyTorch().Command("3"),
            (std::vector<std::string>{"jupyter", "lab", "--NotebookApp.password=''", "--ServerApp.base_url=/_/3/"}));
  auto first = JupyterR().Command("1");
  first[0] = "changed";
  EXPECT_EQ(JupyterR().Command("1")[0], "start-notebook.py");
}

}  // namespace
}  // namespace tessivar::domain
