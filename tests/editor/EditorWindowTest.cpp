// The plug-in window as the processor's editor factory builds it: size, children and layout.
#include "EditorTestSupport.h"
#include "JuceTestEnvironment.h"

namespace
{
    // Both rectangles are in the editor's coordinates. The button spans x 5 to 75 and the keyboard
    // x 80 to 640, which leaves 5 pixels between them and 20 to the right of the keyboard at a
    // width of 660.
    const juce::Rectangle<int> buttonBounds { 5, 70, 70, 20 };
    const juce::Rectangle<int> keyboardBounds { 80, 10, 560, 80 };

    // Each test gets its own processor and a freshly opened editor. A fatal assertion in SetUp
    // keeps the test body from running, so the tests use the pointers without checking them again.
    class EditorWindow : public testing::Test
    {
    protected:
        void SetUp() override
        {
            editor = openEditor (processor);
            ASSERT_NE (editor, nullptr);
            // Both lookups go by child index and cast to the expected type, so a changed child
            // order gives null here and fails the assertions below.
            button = launchButtonOf (*editor);
            keyboard = keyboardOf (*editor);
            ASSERT_NE (button, nullptr) << "the back-most child is not a TextButton";
            ASSERT_NE (keyboard, nullptr) << "the front-most child is not a MyKeyboardComponent";
        }

        // Declared before the editor so that it is destroyed after it; an editor must not outlive
        // its processor.
        NewProjectAudioProcessor processor;
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        // The editor owns both children; these pointers are valid only while it exists.
        juce::TextButton* button = nullptr;
        MyKeyboardComponent* keyboard = nullptr;
    };
}

TEST_F (EditorWindow, OpensAt660By100WithTheButtonBehindTheKeyboard)
{
    EXPECT_EQ (editor->getWidth(), 660);
    EXPECT_EQ (editor->getHeight(), 100);

    // Exactly two children (no resize corner, no splash): the button first, the keyboard in front.
    EXPECT_EQ (editor->getNumChildComponents(), 2);
    EXPECT_LT (editor->getIndexOfChildComponent (button), editor->getIndexOfChildComponent (keyboard));

    EXPECT_EQ (button->getBounds(), buttonBounds);
    EXPECT_EQ (keyboard->getBounds(), keyboardBounds);
    EXPECT_TRUE (button->isVisible());
    EXPECT_TRUE (keyboard->isVisible());
    EXPECT_FALSE (buttonBounds.intersects (keyboardBounds));
}

TEST_F (EditorWindow, ButtonIsNamedAndLabelledLaunch)
{
    EXPECT_EQ (button->getName(), "Launch");
    EXPECT_EQ (button->getButtonText(), "Launch");
    EXPECT_TRUE (static_cast<bool> (button->onClick)) << "the button has no click action";
}

TEST_F (EditorWindow, KeyboardShowsFiveOctavesFromC0WithoutScrolling)
{
    EXPECT_EQ (keyboard->getName(), "MIDI Keyboard");
    EXPECT_EQ (keyboard->getOrientation(), juce::KeyboardComponentBase::horizontalKeyboard);
    // The range is wider than the view: notes 24 to 83 fill the width, while 84 to 90 are in the
    // range but lie past the right edge.
    EXPECT_EQ (keyboard->getRangeStart(), 24);
    EXPECT_EQ (keyboard->getRangeEnd(), 90);
    EXPECT_EQ (keyboard->getLowestVisibleKey(), 24);
    EXPECT_EQ (keyboard->getKeyStartPosition (24), 0.0f);

    // 35 white keys of 16 pixels: note 83 ends at the right edge and note 84 begins beyond it.
    EXPECT_EQ (keyboard->getRectangleForKey (83).getRight(), 560.0f);
    EXPECT_GE (keyboard->getKeyStartPosition (84), 560.0f);

    // The scroll buttons are the keyboard's own children; none may show.
    for (auto* child : keyboard->getChildren())
        EXPECT_FALSE (child->isVisible()) << "a scroll button is visible";
}

TEST_F (EditorWindow, IsNotResizable)
{
    EXPECT_FALSE (editor->isResizable());

    // The base's own constrainer, with no size limits set on it.
    const juce::ComponentBoundsConstrainer unlimited;
    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    // Comparing with a default-constructed constrainer keeps the framework's default limits out of
    // the test as literal numbers.
    EXPECT_EQ (constrainer->getMinimumWidth(), unlimited.getMinimumWidth());
    EXPECT_EQ (constrainer->getMaximumWidth(), unlimited.getMaximumWidth());
    EXPECT_EQ (constrainer->getMinimumHeight(), unlimited.getMinimumHeight());
    EXPECT_EQ (constrainer->getMaximumHeight(), unlimited.getMaximumHeight());
}

TEST_F (EditorWindow, LayoutIgnoresTheEditorsSize)
{
    struct Case { const char* what; int width, height; };
    // The sizes are applied in turn to one editor, so the last case also shows that nothing
    // lingers from the enlarged and shrunk ones.
    const Case cases[] {
        { "laid out again at 660 x 100", 660, 100 },
        { "enlarged to 800 x 300", 800, 300 },
        { "shrunk to 100 x 40", 100, 40 },
        { "back at 660 x 100", 660, 100 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        editor->setSize (c.width, c.height);
        // setSize only triggers resized() when the size really changes. The first case already has
        // the current size, so without this call its layout would not run again.
        editor->resized();

        EXPECT_EQ (button->getBounds(), buttonBounds);
        EXPECT_EQ (keyboard->getBounds(), keyboardBounds);
        EXPECT_EQ (keyboard->getLowestVisibleKey(), 24);
        EXPECT_EQ (keyboard->getKeyStartPosition (24), 0.0f);
    }
}

TEST_F (EditorWindow, TwoWindowsOnOneProcessorBothShowItsHeldNote)
{
    auto second = openEditor (processor);
    ASSERT_NE (second, nullptr);
    auto* secondKeyboard = keyboardOf (*second);
    ASSERT_NE (secondKeyboard, nullptr);
    ASSERT_NE (secondKeyboard, keyboard);

    // This only queues the note; the block that follows takes it from the queue and updates the
    // state the keyboards draw from.
    receiveNote (processor, 60, true);
    runBlock (processor);

    for (auto* shown : { keyboard, secondKeyboard })
    {
        // A snapshot paints the component at once from the current state, so no message loop has
        // to run first. Key 64 is the control that was never played.
        const auto image = snapshotOf (*shown);
        EXPECT_EQ (keyLook (image, *shown, 60), "down");
        EXPECT_EQ (keyLook (image, *shown, 64), "up");
    }
}

TEST_F (EditorWindow, WindowsOfTwoProcessorsShowEachItsOwnNotes)
{
    NewProjectAudioProcessor other;  // one of the two workers waits for the pipe the other holds
    auto otherEditor = openEditor (other);
    ASSERT_NE (otherEditor, nullptr);
    auto* otherKeyboard = keyboardOf (*otherEditor);
    ASSERT_NE (otherKeyboard, nullptr);

    // Each processor gets a different note and both keys are checked on both keyboards, so state
    // shared between the processors would show as 60 and 64 down in both windows.
    receiveNote (processor, 60, true);
    runBlock (processor);
    receiveNote (other, 64, true);
    runBlock (other);

    const auto mine = snapshotOf (*keyboard);
    EXPECT_EQ (keyLook (mine, *keyboard, 60), "down");
    EXPECT_EQ (keyLook (mine, *keyboard, 64), "up");

    const auto theirs = snapshotOf (*otherKeyboard);
    EXPECT_EQ (keyLook (theirs, *otherKeyboard, 60), "up");
    EXPECT_EQ (keyLook (theirs, *otherKeyboard, 64), "down");

    // Closes the window while `other`, which created it, is still alive.
    otherEditor.reset();
}
