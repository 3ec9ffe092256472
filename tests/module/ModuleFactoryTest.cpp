#include <gtest/gtest.h>

#include <windows.h>

#include <pluginterfaces/base/ipluginbase.h>

#include "TestPaths.h"

TEST (ModuleFactory, ListsTwoClasses)
{
    const auto module = LoadLibraryA (modulePath().c_str());
    ASSERT_NE (module, nullptr) << GetLastError();
    using GetFactory = Steinberg::IPluginFactory* (*)();
    const auto getFactory = reinterpret_cast<GetFactory> (GetProcAddress (module, "GetPluginFactory"));
    ASSERT_NE (getFactory, nullptr);
    auto* factory = getFactory();
    ASSERT_NE (factory, nullptr);
    EXPECT_EQ (factory->countClasses(), 2);
    factory->release();
    FreeLibrary (module);
}
