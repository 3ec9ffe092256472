// The built module seen from outside, as a VST3 host sees it through the raw SDK interfaces: its
// exports, the factory's records and identifiers, the factory's lifetime and the instances it builds.
#include <gtest/gtest.h>

#include <windows.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/base/smartpointer.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestPaths.h"

using namespace Steinberg;

namespace
{
constexpr const char* componentId  = "01EFCDAB8291EBFA4D616E7551377A33";
constexpr const char* controllerId = "01EFCDAB3412CDAB4D616E7551377A33";
constexpr const char* processorId  = "ABAB0101CDAB01EF4D616E7551377A33";

std::string hex (const void* data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i)
    {
        const auto byte = static_cast<const unsigned char*> (data)[i];
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string hex (const TUID id) { return hex (id, sizeof (TUID)); }

struct Uid
{
    explicit Uid (const char* text)
    {
        for (int i = 0; i < 16; ++i)
            bytes[i] = (int8) std::stoi (std::string (text + 2 * i, 2), nullptr, 16);
    }
    TUID bytes {};
};

// The field holds `text` and then nothing but zero units up to its last one.
template <typename Char, size_t size>
testing::AssertionResult holdsText (const Char (&field)[size], const char* text)
{
    const auto length = std::strlen (text);
    for (size_t i = 0; i < size; ++i)
    {
        const auto expected = i < length ? (Char) (unsigned char) text[i] : Char {};
        if (field[i] != expected)
            return testing::AssertionFailure() << "unit " << i << " of " << size << " is " << (long) field[i]
                                               << ", expected " << (long) expected << " (\"" << text << "\")";
    }
    return testing::AssertionSuccess();
}

template <typename T>
void fillWithGarbage (T& value) { std::memset (&value, 0xCC, sizeof (value)); }

// The reference count, observed through what addRef and release return.
uint32 referenceCount (FUnknown* object)
{
    object->addRef();
    return object->release();
}

template <typename Interface>
IPtr<Interface> query (FUnknown* object, const TUID iid)
{
    void* result = nullptr;
    if (object == nullptr || object->queryInterface (iid, &result) != kResultOk || result == nullptr)
        return {};
    return owned (static_cast<Interface*> (result));
}

//==============================================================================
// The module stays loaded for the whole program, as in a host.
struct BridgeModule
{
    using GetFactory = IPluginFactory* (PLUGIN_API*)();
    using EntryPoint = bool (*)();

    HMODULE handle = nullptr;
    GetFactory getFactory = nullptr;
    EntryPoint initDll = nullptr;
    EntryPoint exitDll = nullptr;
};

BridgeModule bridge;

class BridgeModuleEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        bridge.handle = LoadLibraryA (modulePath().c_str());
        ASSERT_NE (bridge.handle, nullptr) << "LoadLibrary failed, error " << GetLastError();
        bridge.getFactory = reinterpret_cast<BridgeModule::GetFactory> (GetProcAddress (bridge.handle, "GetPluginFactory"));
        bridge.initDll = reinterpret_cast<BridgeModule::EntryPoint> (GetProcAddress (bridge.handle, "InitDll"));
        bridge.exitDll = reinterpret_cast<BridgeModule::EntryPoint> (GetProcAddress (bridge.handle, "ExitDll"));
    }

    void TearDown() override
    {
        if (bridge.handle != nullptr)
            FreeLibrary (bridge.handle);
        bridge = {};
    }
};

[[maybe_unused]] const auto* const bridgeEnvironment = testing::AddGlobalTestEnvironment (new BridgeModuleEnvironment);

class Factory : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE (bridge.getFactory, nullptr);
        ASSERT_NE (bridge.initDll, nullptr);
        ASSERT_NE (bridge.exitDll, nullptr);
        factory = owned (bridge.getFactory());
        ASSERT_NE (factory, nullptr);
        // Every test releases what it takes: each one starts with a factory of its own.
        ASSERT_EQ (referenceCount (factory), 1u);
    }

    IPtr<IPluginFactory> factory;
};

// Every byte the factory hands out: its information and both forms of every class record.
std::vector<unsigned char> everythingListed (IPluginFactory& factory)
{
    std::vector<unsigned char> bytes;
    const auto append = [&bytes] (const auto& record)
    {
        const auto* begin = reinterpret_cast<const unsigned char*> (&record);
        bytes.insert (bytes.end(), begin, begin + sizeof (record));
    };

    PFactoryInfo info;
    fillWithGarbage (info);
    EXPECT_EQ (factory.getFactoryInfo (&info), kResultOk);
    append (info);

    const auto factory3 = query<IPluginFactory3> (&factory, IPluginFactory3_iid);
    EXPECT_NE (factory3, nullptr);

    for (int32 i = 0; i < factory.countClasses() && factory3 != nullptr; ++i)
    {
        PClassInfo classInfo;
        PClassInfo2 classInfo2;
        PClassInfoW classInfoW;
        fillWithGarbage (classInfo);
        fillWithGarbage (classInfo2);
        fillWithGarbage (classInfoW);
        EXPECT_EQ (factory.getClassInfo (i, &classInfo), kResultOk);
        EXPECT_EQ (factory3->getClassInfo2 (i, &classInfo2), kResultOk);
        EXPECT_EQ (factory3->getClassInfoUnicode (i, &classInfoW), kResultOk);
        append (classInfo);
        append (classInfo2);
        append (classInfoW);
    }
    return bytes;
}

//==============================================================================
TEST_F (Factory, InformationNamesTheVendorWithUnicodeRecords)
{
    PFactoryInfo info;
    fillWithGarbage (info);
    ASSERT_EQ (factory->getFactoryInfo (&info), kResultOk);

    EXPECT_TRUE (holdsText (info.vendor, "qorb"));
    EXPECT_TRUE (holdsText (info.url, TARNVEL_VENDOR_URL));
    EXPECT_TRUE (holdsText (info.email, TARNVEL_VENDOR_EMAIL));
    EXPECT_EQ (info.flags, 16);
    EXPECT_EQ (info.flags, PFactoryInfo::kUnicode);
    EXPECT_STRNE (TARNVEL_VENDOR_URL, "");
    EXPECT_STRNE (TARNVEL_VENDOR_EMAIL, "");
}

TEST_F (Factory, ListsTwoClasses)
{
    EXPECT_EQ (factory->countClasses(), 2);
}

//==============================================================================
struct ExpectedClass
{
    int32 index;
    const char* id;
    const char* category;
};

const ExpectedClass expectedClasses[] = {
    { 0, componentId,  "Audio Module Class" },
    { 1, controllerId, "Component Controller Class" },
};

class ClassRecord : public Factory, public testing::WithParamInterface<ExpectedClass> {};

TEST_P (ClassRecord, ShortFormHoldsIdentityZeroFilled)
{
    const auto& expected = GetParam();
    PClassInfo info;
    fillWithGarbage (info);
    ASSERT_EQ (factory->getClassInfo (expected.index, &info), kResultOk);

    EXPECT_EQ (hex (info.cid), expected.id);
    EXPECT_EQ (info.cardinality, PClassInfo::kManyInstances);
    EXPECT_EQ (info.cardinality, 2147483647);
    EXPECT_TRUE (holdsText (info.category, expected.category));
    EXPECT_TRUE (holdsText (info.name, "TarnvelBridge"));
}

TEST_P (ClassRecord, EightBitRecordHoldsEveryFieldZeroFilled)
{
    const auto& expected = GetParam();
    const auto factory2 = query<IPluginFactory2> (factory, IPluginFactory2_iid);
    ASSERT_NE (factory2, nullptr);

    PClassInfo2 info;
    fillWithGarbage (info);
    ASSERT_EQ (factory2->getClassInfo2 (expected.index, &info), kResultOk);

    EXPECT_EQ (hex (info.cid), expected.id);
    EXPECT_EQ (info.cardinality, PClassInfo::kManyInstances);
    EXPECT_TRUE (holdsText (info.category, expected.category));
    EXPECT_TRUE (holdsText (info.name, "TarnvelBridge"));
    EXPECT_EQ (info.classFlags, 2u);
    EXPECT_TRUE (holdsText (info.subCategories, "Instrument|Synth|Tools"));
    EXPECT_TRUE (holdsText (info.vendor, "qorb"));
    EXPECT_TRUE (holdsText (info.version, "1.54.0"));
    EXPECT_TRUE (holdsText (info.sdkVersion, "VST 3.7.2"));
}

TEST_P (ClassRecord, UnicodeRecordWidensTextsButKeepsCategoriesEightBit)
{
    const auto& expected = GetParam();
    const auto factory3 = query<IPluginFactory3> (factory, IPluginFactory3_iid);
    ASSERT_NE (factory3, nullptr);

    PClassInfoW info;
    fillWithGarbage (info);
    ASSERT_EQ (factory3->getClassInfoUnicode (expected.index, &info), kResultOk);

    static_assert (sizeof (info.name[0]) == 2, "UTF-16 code units");
    static_assert (sizeof (info.category[0]) == 1 && sizeof (info.subCategories[0]) == 1, "8-bit text");

    EXPECT_EQ (hex (info.cid), expected.id);
    EXPECT_EQ (info.cardinality, PClassInfo::kManyInstances);
    EXPECT_TRUE (holdsText (info.category, expected.category));
    EXPECT_TRUE (holdsText (info.name, "TarnvelBridge"));
    EXPECT_EQ (info.classFlags, 2u);
    EXPECT_TRUE (holdsText (info.subCategories, "Instrument|Synth|Tools"));
    EXPECT_TRUE (holdsText (info.vendor, "qorb"));
    EXPECT_TRUE (holdsText (info.version, "1.54.0"));
    EXPECT_TRUE (holdsText (info.sdkVersion, "VST 3.7.2"));
}

INSTANTIATE_TEST_SUITE_P (BothClasses, ClassRecord, testing::ValuesIn (expectedClasses),
                          [] (const auto& info) { return info.param.index == 0 ? "AudioModule" : "Controller"; });

//==============================================================================
TEST_F (Factory, IdentifiersAreTheVendorAndPluginCodesInComOrder)
{
    // Bytes 8-15 of every identifier spell the manufacturer code and the plug-in code.
    for (const auto* id : { componentId, controllerId, processorId })
        EXPECT_EQ (std::string (id).substr (16), hex ("ManuQ7z3", 8)) << id;
}

TEST_F (Factory, ComponentNamesTheListedControllerClass)
{
    Vst::IComponent* raw = nullptr;
    ASSERT_EQ (factory->createInstance (Uid (componentId).bytes, Vst::IComponent_iid, reinterpret_cast<void**> (&raw)), kResultOk);
    const auto component = owned (raw);
    ASSERT_NE (component, nullptr);

    TUID controllerClass;
    fillWithGarbage (controllerClass);
    ASSERT_EQ (component->getControllerClassId (controllerClass), kResultTrue);

    PClassInfo record;
    ASSERT_EQ (factory->getClassInfo (1, &record), kResultOk);
    EXPECT_EQ (hex (controllerClass), hex (record.cid));
    EXPECT_EQ (hex (controllerClass), controllerId);

    // The component also answers for its own class identifier.
    EXPECT_NE (query<FUnknown> (component, Uid (componentId).bytes), nullptr);
}

TEST_F (Factory, ComponentAndConnectedControllerShareOneProcessorHolder)
{
    Vst::IComponent* rawComponent = nullptr;
    Vst::IEditController* rawController = nullptr;
    ASSERT_EQ (factory->createInstance (Uid (componentId).bytes, Vst::IComponent_iid, reinterpret_cast<void**> (&rawComponent)), kResultOk);
    const auto component = owned (rawComponent);
    ASSERT_EQ (factory->createInstance (Uid (controllerId).bytes, Vst::IEditController_iid, reinterpret_cast<void**> (&rawController)), kResultOk);
    const auto controller = owned (rawController);

    ASSERT_EQ (component->initialize (nullptr), kResultOk);
    ASSERT_EQ (controller->initialize (nullptr), kResultOk);

    // The processor interface identifier reaches the framework's processor holder (an IUnitInfo).
    const auto holder = query<Vst::IUnitInfo> (component, Uid (processorId).bytes);
    ASSERT_NE (holder, nullptr);
    EXPECT_GE (holder->getUnitCount(), 1);

    const auto componentPoint = query<Vst::IConnectionPoint> (component, Vst::IConnectionPoint_iid);
    const auto controllerPoint = query<Vst::IConnectionPoint> (controller, Vst::IConnectionPoint_iid);
    ASSERT_NE (componentPoint, nullptr);
    ASSERT_NE (controllerPoint, nullptr);
    EXPECT_EQ (componentPoint->connect (controllerPoint), kResultOk);
    EXPECT_EQ (controllerPoint->connect (componentPoint), kResultOk);

    const auto controllerHolder = query<Vst::IUnitInfo> (controller, Uid (processorId).bytes);
    EXPECT_NE (controllerHolder, nullptr);
    EXPECT_EQ (controllerHolder.get(), holder.get());

    controllerPoint->disconnect (componentPoint);
    componentPoint->disconnect (controllerPoint);
    EXPECT_EQ (controller->terminate(), kResultOk);
    EXPECT_EQ (component->terminate(), kResultOk);
}

TEST_F (Factory, ComponentListsTheProcessorsSingleUnnamedProgram)
{
    Vst::IComponent* raw = nullptr;
    ASSERT_EQ (factory->createInstance (Uid (componentId).bytes, Vst::IComponent_iid, reinterpret_cast<void**> (&raw)), kResultOk);
    const auto component = owned (raw);
    ASSERT_EQ (component->initialize (nullptr), kResultOk);

    const auto units = query<Vst::IUnitInfo> (component, Vst::IUnitInfo_iid);
    ASSERT_NE (units, nullptr);
    ASSERT_EQ (units->getProgramListCount(), 1);

    Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), kResultTrue);
    EXPECT_EQ (list.programCount, 1);

    Vst::String128 name;
    fillWithGarbage (name);
    ASSERT_EQ (units->getProgramName (list.id, 0, name), kResultTrue);
    EXPECT_EQ (name[0], 0) << "the program has a name";

    EXPECT_EQ (component->terminate(), kResultOk);
}

//==============================================================================
// One audio module instance driven as a host drives it: one output bus in the given arrangement.
class RawInstance
{
public:
    RawInstance (IPluginFactory& factory, Vst::SpeakerArrangement outputArrangement)
    {
        Vst::IComponent* raw = nullptr;
        if (factory.createInstance (Uid (componentId).bytes, Vst::IComponent_iid, reinterpret_cast<void**> (&raw)) != kResultOk)
            return;
        component = owned (raw);
        processor = query<Vst::IAudioProcessor> (component, Vst::IAudioProcessor_iid);
        holder = query<FUnknown> (component, Uid (processorId).bytes);
        if (processor == nullptr || component->initialize (nullptr) != kResultOk)
            return;

        Vst::SpeakerArrangement noInput = 0;
        arranged = processor->setBusArrangements (&noInput, 0, &outputArrangement, 1) == kResultTrue;
        component->activateBus (Vst::kAudio, Vst::kOutput, 0, true);
        initialised = true;
    }

    ~RawInstance()
    {
        if (active)
        {
            processor->setProcessing (false);
            component->setActive (false);
        }
        if (initialised)
            component->terminate();
    }

    Vst::SpeakerArrangement outputArrangement() const
    {
        Vst::SpeakerArrangement arrangement = -1;
        processor->getBusArrangement (Vst::kOutput, 0, arrangement);
        return arrangement;
    }

    bool start()
    {
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, 512, 48000.0 };
        active = processor->setupProcessing (setup) == kResultOk && component->setActive (true) == kResultOk;
        processor->setProcessing (true);  // optional for a plug-in: its answer does not matter
        return active;
    }

    // Processes one block into output channels pre-filled with 0.5; returns the samples that came back.
    std::vector<std::vector<float>> processPrefilled (int channels, int samples)
    {
        std::vector<std::vector<float>> output ((size_t) channels, std::vector<float> ((size_t) samples, 0.5f));
        std::vector<float*> pointers;
        for (auto& channel : output)
            pointers.push_back (channel.data());

        Vst::AudioBusBuffers bus;
        bus.numChannels = channels;
        bus.channelBuffers32 = pointers.data();

        Vst::ProcessData data;
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = samples;
        data.numOutputs = 1;
        data.outputs = &bus;
        EXPECT_EQ (processor->process (data), kResultOk);
        return output;
    }

    IPtr<Vst::IComponent> component;
    IPtr<Vst::IAudioProcessor> processor;
    IPtr<FUnknown> holder;
    bool arranged = false;
    bool initialised = false;
    bool active = false;
};

bool allSilent (const std::vector<std::vector<float>>& channels)
{
    for (const auto& channel : channels)
        for (const auto sample : channel)
            if (sample != 0.0f)
                return false;
    return true;
}

TEST_F (Factory, TwoComponentsHaveIndependentProcessors)
{
    RawInstance mono (*factory, Vst::SpeakerArr::kMono);
    RawInstance stereo (*factory, Vst::SpeakerArr::kStereo);
    ASSERT_TRUE (mono.initialised);
    ASSERT_TRUE (stereo.initialised);
    EXPECT_NE (mono.component.get(), stereo.component.get());

    ASSERT_NE (mono.holder, nullptr);
    ASSERT_NE (stereo.holder, nullptr);
    EXPECT_NE (mono.holder.get(), stereo.holder.get());

    // A layout given to one instance is that instance's alone.
    EXPECT_TRUE (mono.arranged);
    EXPECT_TRUE (stereo.arranged);
    EXPECT_EQ (mono.outputArrangement(), Vst::SpeakerArr::kMono);
    EXPECT_EQ (stereo.outputArrangement(), Vst::SpeakerArr::kStereo);

    ASSERT_TRUE (mono.start());
    ASSERT_TRUE (stereo.start());
    for (int block = 0; block < 3; ++block)
    {
        EXPECT_TRUE (allSilent (mono.processPrefilled (1, 256))) << "block " << block;
        EXPECT_TRUE (allSilent (stereo.processPrefilled (2, 256))) << "block " << block;
    }
    EXPECT_EQ (mono.outputArrangement(), Vst::SpeakerArr::kMono);
    EXPECT_EQ (stereo.outputArrangement(), Vst::SpeakerArr::kStereo);
}

TEST_F (Factory, UnlistedClassIdentifierBuildsNothing)
{
    Uid flipped (componentId);
    flipped.bytes[15] ^= 1;
    const Uid unlisted[] = { Uid (processorId), Uid ("00000000000000000000000000000000"), flipped };

    for (const auto& id : unlisted)
    {
        void* object = &object;
        EXPECT_NE (factory->createInstance (id.bytes, FUnknown_iid, &object), kResultOk) << hex (id.bytes);
        EXPECT_EQ (object, nullptr) << hex (id.bytes);
    }
}

//==============================================================================
TEST_F (Factory, LaterCallsShareTheLiveFactory)
{
    auto second = owned (bridge.getFactory());
    EXPECT_EQ (second.get(), factory.get());
    EXPECT_EQ (referenceCount (factory), 2u);

    {
        const auto third = owned (bridge.getFactory());
        EXPECT_EQ (third.get(), factory.get());
        EXPECT_EQ (referenceCount (factory), 3u);
    }

    // Two releases for two calls: the second one destroys it.
    EXPECT_EQ (second.take()->release(), 1u);
    EXPECT_EQ (factory.take()->release(), 0u);
}

TEST_F (Factory, FactoryBuiltAfterTheLastReleaseListsTheSameBytes)
{
    const auto before = everythingListed (*factory);
    ASSERT_EQ (before.size(), sizeof (PFactoryInfo) + 2 * (sizeof (PClassInfo) + sizeof (PClassInfo2) + sizeof (PClassInfoW)));

    auto* first = factory.take();
    EXPECT_EQ (first->release(), 0u);

    const auto rebuilt = owned (bridge.getFactory());
    ASSERT_NE (rebuilt, nullptr);
    EXPECT_EQ (referenceCount (rebuilt), 1u);
    const auto after = everythingListed (*rebuilt);
    EXPECT_EQ (hex (after.data(), after.size()), hex (before.data(), before.size()));
}

struct FactoryInterface
{
    const char* name;
    const int8* iid;
};

const FactoryInterface factoryInterfaces[] = {
    { "IPluginFactory3", IPluginFactory3_iid },
    { "IPluginFactory2", IPluginFactory2_iid },
    { "IPluginFactory",  IPluginFactory_iid },
    { "FUnknown",        FUnknown_iid },
};

class FactoryQuery : public Factory, public testing::WithParamInterface<FactoryInterface> {};

TEST_P (FactoryQuery, AnswersWithItselfAndOneMoreReference)
{
    void* object = nullptr;
    ASSERT_EQ (factory->queryInterface (GetParam().iid, &object), kResultOk);
    EXPECT_EQ (object, static_cast<void*> (factory.get()));
    EXPECT_EQ (referenceCount (factory), 2u);
    static_cast<FUnknown*> (object)->release();
    EXPECT_EQ (referenceCount (factory), 1u);
}

INSTANTIATE_TEST_SUITE_P (EveryFactoryInterface, FactoryQuery, testing::ValuesIn (factoryInterfaces),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (Factory, QueryForAnyOtherInterfaceClearsTheOutput)
{
    const Uid componentClass (componentId);
    const int8* others[] = { Vst::IComponent_iid, Vst::IEditController_iid, IPluginBase_iid, componentClass.bytes };

    for (const auto* iid : others)
    {
        void* object = &object;
        EXPECT_EQ (factory->queryInterface (iid, &object), kNotImplemented) << hex (iid);
        EXPECT_EQ (object, nullptr) << hex (iid);
        EXPECT_EQ (referenceCount (factory), 1u) << hex (iid);
    }
}

//==============================================================================
TEST_F (Factory, InitAndExitAlwaysSucceedInAnyOrder)
{
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_TRUE (bridge.exitDll()) << round;
        EXPECT_TRUE (bridge.exitDll()) << round;
        EXPECT_TRUE (bridge.initDll()) << round;
        EXPECT_TRUE (bridge.initDll()) << round;
        EXPECT_TRUE (bridge.exitDll()) << round;
    }

    // Neither touches the factory: the live one still works, and a later call shares it.
    EXPECT_EQ (factory->countClasses(), 2);
    {
        const auto again = owned (bridge.getFactory());
        EXPECT_EQ (again.get(), factory.get());
    }
    EXPECT_EQ (factory.take()->release(), 0u);

    EXPECT_TRUE (bridge.exitDll());
    EXPECT_TRUE (bridge.initDll());
    const auto fresh = owned (bridge.getFactory());
    ASSERT_NE (fresh, nullptr);
    EXPECT_EQ (fresh->countClasses(), 2);
}
}
