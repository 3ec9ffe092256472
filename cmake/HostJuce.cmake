# JUCE compiled once, with VST3 hosting, for the programs that load the built module: the demo
# host and the tests that drive the module from outside.
add_library(tarnvel_host_juce STATIC)
target_link_libraries(tarnvel_host_juce
    PRIVATE
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_gui_basics
    PUBLIC
        tarnvel_image_libs
        juce::juce_recommended_config_flags)
target_compile_definitions(tarnvel_host_juce PRIVATE
    ${TARNVEL_JUCE_DEFINITIONS}
    JUCE_PLUGINHOST_VST3=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
# Consumers compile against the same module configuration the library was built with.
target_compile_definitions(tarnvel_host_juce INTERFACE
    $<TARGET_PROPERTY:tarnvel_host_juce,COMPILE_DEFINITIONS>)
target_include_directories(tarnvel_host_juce INTERFACE
    $<TARGET_PROPERTY:tarnvel_host_juce,INCLUDE_DIRECTORIES>)
