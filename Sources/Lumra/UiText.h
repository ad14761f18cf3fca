// Every text the player's windows show, in one table, so the windows and their tests read the
// same words. Composed texts keep their literal pieces here.
#pragma once

namespace lumra::text {

// Menus.
inline constexpr const char *appMenu = "Lumra";
// The program's name is typed out in each text instead of being joined from appName, so a rename
// means going through the menu entries here, the notices, the privacy texts and the About panel
// one by one.
inline constexpr const char *about = "About Lumra";
// The escape is a single ellipsis character, three bytes in UTF-8 (E2 80 A6). These are plain char
// pointers, so whoever shows them has to decode them as UTF-8, as ToolbarRow does with
// QString::fromUtf8; read as Latin-1, the one character would come out as three. By desktop custom
// the ellipsis marks an entry that asks for more before it acts, which is why quit has none.
inline constexpr const char *checkForUpdates = "Check for Updates\u2026";
inline constexpr const char *settings = "Settings\u2026";
inline constexpr const char *quit = "Quit Lumra";
inline constexpr const char *fileMenu = "File";
inline constexpr const char *closeWindow = "Close Window";
inline constexpr const char *playbackMenu = "Playback";
inline constexpr const char *start = "Start";
inline constexpr const char *stop = "Stop";
// Both texts name what choosing them will do, not what is so now: while generation runs, the
// fitting one is generationOff. stopInput and resumeInput follow the same rule, whereas
// inputStopped among the pills tells the state.
inline constexpr const char *generationOn = "Turn Frame Generation On";
inline constexpr const char *generationOff = "Turn Frame Generation Off";
inline constexpr const char *diagnostics = "Diagnostics";
inline constexpr const char *stopInput = "Stop Keyboard and Agent Input";
inline constexpr const char *resumeInput = "Resume Keyboard and Agent Input";
inline constexpr const char *keyboardControls = "Keyboard Controls";
inline constexpr const char *pair = "Pair With a Console\u2026";

// Toolbar.
inline constexpr const char *generationPicker = "Frame generation";
inline constexpr const char *generationOffSegment = "Off";
inline constexpr const char *generationOnSegment = "60 FPS";
// One generated picture for each received one: 30 x 2 = 60 per second. outputTip describes the
// other ratios, so a change in what generation does has to reach both texts.
inline constexpr const char *generationTip =
    "Generate in-between frames so 30 FPS gameplay is shown at 60 FPS. Off shows the stream untouched.";
inline constexpr const char *stopTip = "Stop streaming";
inline constexpr const char *startTip = "Start streaming from your PS5";
inline constexpr const char *fullScreen = "Full Screen";
inline constexpr const char *fullScreenTip = "Full screen";
inline constexpr const char *keysTip = "Play with the keyboard: shows which key is which button";
inline constexpr const char *diagnosticsTip = "Measurements and advanced settings";

// Pills.
inline constexpr const char *disconnected = "Disconnected";
inline constexpr const char *notPaired = "Not paired";
inline constexpr const char *ready = "Ready";
inline constexpr const char *connected = "Connected";
// Words for the user only. The report has its own values for this, "local" and "internet" in
// ReportSettings::route, so new wording here must not be carried over to them.
inline constexpr const char *internet = "Internet";
inline constexpr const char *internetTip = "Connected through the internet, set up by PlayStation Network";
inline constexpr const char *localNetwork = "Local network";
inline constexpr const char *localNetworkTip = "Connected directly on this network";
inline constexpr const char *inputStopped = "Keyboard and agent input stopped";
inline constexpr const char *agentInput = "Agent input";
inline constexpr const char *keyboard = "Keyboard";
// Starts with a space so that it joins straight onto a number: 60 gives "60 FPS".
inline constexpr const char *fpsSuffix = " FPS";

// Idle card.
inline constexpr const char *cancel = "Cancel";
inline constexpr const char *failedTitle = "Could not keep the connection";
inline constexpr const char *setUp = "Set Up\u2026";
inline constexpr const char *tryAgain = "Try Again";
inline constexpr const char *needsSetupTitle = "Pair this computer with your PS5";
inline constexpr const char *needsSetupLine =
    "You sign in to PlayStation once and enter a pairing code from the console.";
inline constexpr const char *fallbackConsole = "PS5";
// First half of a sentence that generationIsOn or generationIsOff ends. The space at its end
// belongs to the join: with the second piece it reads "Frame generation is off". Both endings
// start in lower case for the same reason.
inline constexpr const char *generationIs = "Frame generation is ";
inline constexpr const char *generationIsOn = "on: 30 FPS gameplay is shown at 60 FPS";
inline constexpr const char *generationIsOff = "off";

// Network banner.
inline constexpr const char *bannerTitle = "Your network is interrupting the stream";
// The number of freezes goes directly in front, hence the leading space: 7 gives "7 short freezes
// in the last minute." The compiler joins the two literals with nothing between them, so the space
// after "helps" is what keeps it apart from "most"; the other wrapped texts depend on theirs in
// the same way.
inline constexpr const char *bannerBody =
    " short freezes in the last minute. That causes stutter and extra delay. A network cable to the PS5 helps "
    "most, then one to this computer, then a less crowded Wi-Fi band.";
inline constexpr const char *bannerHideTip = "Hide until the next session";

// Keyboard help.
inline constexpr const char *sticks = "Sticks";
inline constexpr const char *dpad = "D-pad";
inline constexpr const char *shoulders = "Shoulders";
inline constexpr const char *buttons = "Buttons";
// The C library has a function of this name. Under a using-directive for lumra::text, a bare
// "system" would be ambiguous where that function is declared, so write text::system.
inline constexpr const char *system = "System";
inline constexpr const char *leftStick = "Left stick";
// The keys run up, left, down, right, the order dpadRow spells out: W is up, A left, S down, D
// right. rightStickKeys and dpadKeys keep that order too, so T, F, G and H pair off with the four
// words of dpadRow.
inline constexpr const char *leftStickKeys = "W A S D";
inline constexpr const char *rightStick = "Right stick";
inline constexpr const char *rightStickKeys = "\u2191 \u2190 \u2193 \u2192";
inline constexpr const char *dpadRow = "Up / Left / Down / Right";
inline constexpr const char *dpadKeys = "T F G H";
// The shortcut is typed into the sentence by hand, so a new key binding has to be entered here as
// well. One key both stops and resumes, and the text therefore names only one.
inline constexpr const char *helpFooter =
    "Keys work while this window is in front and a session is running, and let go when you switch away. "
    "Ctrl+. stops keyboard and agent input; press it again to resume.";

// Statistics notice.
inline constexpr const char *noticeTitle = "Help make Lumra better";
inline constexpr const char *noticeBody =
    "After a session, Lumra sends anonymous performance statistics: how smoothly it ran, on which computer "
    "model, with which settings. Nothing about your PlayStation account, your console, what you play, or any "
    "picture, sound or input is sent.";
// Phrased in the same sense as Telemetry::enabled(): agreeing means reports are on. A negative
// wording would turn the meaning of the stored choice around.
inline constexpr const char *shareStatistics = "Share anonymous performance statistics";
// Repeats appMenu, settings without its ellipsis, and tabPrivacy as a path. Renaming one of those
// leaves this direction pointing at a name that is no longer on screen.
inline constexpr const char *changeLater = "You can change this at any time in Lumra > Settings > Privacy.";
inline constexpr const char *whatIsSent = "What is sent";
inline constexpr const char *continueButton = "Continue";

// Pairing and sign-in sheet.
inline constexpr const char *setupTitle = "Pair with your PS5";
inline constexpr const char *stepSignIn = "Sign in to PlayStation";
inline constexpr const char *signInExplained =
    "This reads your account number for pairing and keeps a sign-in token on this computer, which PlayStation "
    "Network needs to connect you when you are away from home. Your password stays with Sony.";
inline constexpr const char *signIn = "Sign In\u2026";
inline constexpr const char *changeAccount = "Change Account\u2026";
inline constexpr const char *signInWithBrowser = "Sign In With Your Browser";
inline constexpr const char *pastePlaceholder =
    "Signed in with your browser? Paste the \"redirect\" page's address";
inline constexpr const char *use = "Use";
// Ends in a colon because the address has to follow it; shown alone, it would leave the user with
// nothing to open.
inline constexpr const char *browserNotStarted =
    "xdg-open could not be started. Open this address in your browser to sign in:";
inline constexpr const char *copy = "Copy";
inline constexpr const char *stepFind = "Find the console";
inline constexpr const char *searchNetwork = "Search Network";
inline constexpr const char *addressPlaceholder = "or type its IP address";
inline constexpr const char *hostSeparator = " \u00b7 ";
inline constexpr const char *stepPair = "Enter the pairing code";
inline constexpr const char *pairExplained = "On the PS5: Settings \u2192 System \u2192 Remote Play \u2192 Pair Device.";
// Only a hint. The length of the code is stated here as text, and changing the number does not
// change what is accepted.
inline constexpr const char *pinPlaceholder = "8 digits";
inline constexpr const char *pairButton = "Pair";
// The range is inclusive, 17 ports, and typed by hand. Users set firewall rules from it, so it has
// to match the local ports the search really uses.
inline constexpr const char *noConsole =
    "No console answered. Check that the PS5 is on and that this computer's firewall lets its answers in (UDP, "
    "local ports 9303 to 9319), or type its IP address.";
// The web engine's sandbox cannot run as root, and without it the engine ends the program.
inline constexpr const char *sandboxTitle = "The sign-in page cannot open";
// QTWEBENGINE_DISABLE_SANDBOX is a variable Qt WebEngine itself reads, so the name must stay
// letter for letter, even in a translation. It comes from the environment of the process, which is
// why the text speaks of starting the program with it.
inline constexpr const char *sandboxExplained =
    "Lumra runs as root, where the sign-in page's web engine ends the whole program unless its sandbox is "
    "turned off. Sign in with your browser instead, or start Lumra with QTWEBENGINE_DISABLE_SANDBOX=1.";

// About panel.
inline constexpr const char *appName = "Lumra";
inline constexpr const char *aboutDescription =
    "Lumra plays your PlayStation 5 on Linux over your network, with frame generation that shows 30 FPS "
    "gameplay at 60 FPS.";
inline constexpr const char *aboutUnofficial =
    "Lumra is unofficial and is not affiliated with, endorsed or sponsored by Sony Interactive Entertainment. "
    "PlayStation, PS5 and PlayStation Network are trademarks or registered trademarks of Sony Interactive "
    "Entertainment Inc.";

// Settings window.
inline constexpr const char *settingsTitle = "Settings";
inline constexpr const char *tabStream = "Stream";
inline constexpr const char *tabGeneration = "Frame Generation";
inline constexpr const char *tabUpdates = "Updates";
inline constexpr const char *tabPrivacy = "Privacy";
inline constexpr const char *streamFooter =
    "What the PS5 is asked to send. Changes apply the next time you press Start.";
inline constexpr const char *frameGenerationToggle = "Frame generation";
inline constexpr const char *pictureHeader = "Picture";
inline constexpr const char *automaticUpdates = "Check for updates automatically";
inline constexpr const char *checkNow = "Check Now\u2026";
inline constexpr const char *updatesDevFooter = "This is a development build; it does not check for updates.";
// A promise about the report's contents. "A minute" is Telemetry::kMinSeconds (60), and the list
// stands for what ReportSettings and the measured series put into the report: a new field that
// fits none of the groups named here makes the text untrue until it is added.
inline constexpr const char *privacySent =
    "After a session of a minute or longer, Lumra sends one report so the project can see how it performs on "
    "other computers and networks: the app and Linux version, the computer model, the display rate, the stream "
    "and frame generation settings, whether the connection was local or over the internet, how long the session "
    "ran, and timing figures such as frames shown per second, delay, generation time, frames lost, audio "
    "dropouts, round trip, heat and power source.";
// The counterpart of privacySent and a limit on what may be added to the report: a field such as a
// console name or a machine identifier would contradict it.
inline constexpr const char *privacyNeverSent =
    "Never sent: your PlayStation account or sign-in, the console's name or address, anything that identifies "
    "this computer or this copy of Lumra, what you play, and any picture, sound or input. Your internet address "
    "is not stored.";
// Telemetry sends nothing without an https collector address, so this line is true of a build for
// which Telemetry::endpoint() is empty.
inline constexpr const char *privacyDevFooter = "This is a development build; it sends nothing.";
inline constexpr const char *privacyDetails = "Privacy details";
inline constexpr const char *showLastReport = "Show the Last Report\u2026";
inline constexpr const char *lastReportTitle = "The last report sent from this computer";
inline constexpr const char *done = "Done";

// Shared pickers.
inline constexpr const char *resolution = "Resolution";
inline constexpr const char *streamRate = "Stream rate";
inline constexpr const char *codec = "Codec";
inline constexpr const char *bitrate = "Bitrate";
inline constexpr const char *pacing = "Pacing";
// A label, not a setting's value: ReportSettings::pacing holds "smooth" in lower case, and
// generationSpeed there likewise holds "fast" where speedFast reads "Fast".
inline constexpr const char *smooth = "Smooth";
inline constexpr const char *responsive = "Responsive";
inline constexpr const char *output = "Output";
inline constexpr const char *output60 = "60 FPS";
inline constexpr const char *output120 = "120 FPS (more delay)";
inline constexpr const char *generationSpeed = "Generation speed";
// Leaves its parenthesis open: the speed in use and a closing ")" have to follow, as in "Automatic
// (now Fast)".
inline constexpr const char *automaticNow = "Automatic (now ";
inline constexpr const char *speedFast = "Fast";
inline constexpr const char *speedFastest = "Fastest (most power)";
inline constexpr const char *speedNormal = "Power saving (slower)";
// The short form of speedNormal. After automaticNow it gives "Automatic (now Power saving)", where
// the longer label would put one parenthesis inside another.
inline constexpr const char *powerSaving = "Power saving";
inline constexpr const char *scaling = "Scaling";
inline constexpr const char *sharp = "Sharp (Lanczos)";
inline constexpr const char *standard = "Standard (bilinear)";
inline constexpr const char *pacingTip =
    "Smooth waits out more network jitter for even motion. Responsive cuts delay and shows more frames late on "
    "an uneven network.";
// Both cases end at 120: 30 received x (1 + 3 generated) and 60 received x (1 + 1 generated). The
// delays are fixed words, not measurements of the running session.
inline constexpr const char *outputTip =
    "120 FPS needs a 120 Hz display. A 30 FPS game gets three generated frames per picture instead of one: "
    "smoother motion, about 40 ms more delay, and the GPU works almost continuously. A 60 FPS game gets one "
    "generated frame per picture and about 15 ms more delay than with generation off.";
// Names the choices by their labels, so a change to speedFast, powerSaving or automaticNow has to
// be repeated here.
inline constexpr const char *speedTip =
    "The GPU slows down when it idles between frames. Fast keeps it awake just before each frame is generated: "
    "about 9 ms less delay for about 5 W more power. Power saving leaves it alone. Automatic uses Fast on the "
    "power adapter and Power saving on battery.";
inline constexpr const char *scalingTip =
    "How the 1080p picture is enlarged to the window. Sharp keeps edges and text crisper for well under a "
    "millisecond of GPU time per frame. It adds no detail that is not in the stream.";

// Diagnostics inspector.
inline constexpr const char *sectionStream = "Stream";
inline constexpr const char *sectionNetwork = "Network";
inline constexpr const char *sectionGeneration = "Frame generation";
inline constexpr const char *sectionPresentation = "Presentation";
inline constexpr const char *sectionAudio = "Audio";
inline constexpr const char *sectionInput = "Input";
inline constexpr const char *sectionNextSession = "Next session";
inline constexpr const char *rowResolution = "Resolution";
inline constexpr const char *rowStreamRate = "Stream rate";
inline constexpr const char *rowNewPictures = "New pictures";
inline constexpr const char *rowFramesLost = "Frames lost on network";
inline constexpr const char *rowDecode = "Decode";
inline constexpr const char *rowRoundTrip = "Round trip";
inline constexpr const char *rowLink = "Link";
inline constexpr const char *rowStallsMinute = "Stalls in the last minute";
inline constexpr const char *rowLongestStall = "Longest stall";
inline constexpr const char *rowStallsSession = "Stalls this session";
// One label for two figures, and its words fix their order: "3 / 1" reads as 3 lost and 1 not
// rebuilt. rowGeneratedLate, rowDropped and rowUnderruns work the same way.
inline constexpr const char *rowLostNotRebuilt = "Frames lost / not rebuilt";
inline constexpr const char *rowArrivalJitter = "Arrival jitter";
inline constexpr const char *rowWiFi = "This computer's Wi-Fi";
inline constexpr const char *rowEngine = "Engine";
inline constexpr const char *rowInferenceSize = "Inference size";
inline constexpr const char *rowGenerated = "Generated";
inline constexpr const char *rowGenerationTime = "Generation time";
inline constexpr const char *rowGeneratedLate = "Generated too late / skipped";
inline constexpr const char *rowInference = "Inference";
inline constexpr const char *rowDisplay = "Display";
inline constexpr const char *rowShown = "Shown on display";
inline constexpr const char *rowFrameInterval = "Frame interval";
inline constexpr const char *rowUneven = "Uneven intervals";
inline constexpr const char *rowDropped = "Dropped late / overflow";
inline constexpr const char *rowSoftwareDelay = "Software delay";
inline constexpr const char *rowQueue = "Queue";
inline constexpr const char *rowBuffer = "Buffer";
inline constexpr const char *rowUnderruns = "Underruns / resyncs";
inline constexpr const char *rowMute = "Mute";
// Ends with an open parenthesis for the reason; whoever completes the text adds the reason and the
// closing ")".
inline constexpr const char *outputFailed = "No sound: the audio output could not start (";
inline constexpr const char *rowController = "Controller";
inline constexpr const char *rowAgentInput = "Agent input";
inline constexpr const char *rowPressed = "Pressed";
inline constexpr const char *hardware = " hardware";
inline constexpr const char *linkPoor = "Interrupting the stream";
inline constexpr const char *linkSteady = "Steady";
inline constexpr const char *over100 = " over 100 ms";
// Three pieces around two numbers. With 5 and 2 they read "More than 5 a minute, or 2 long ones,
// shows as stutter". The limits stay out of the table so that the text can quote the ones in
// force, but the 25 ms is typed in and has to follow the definition of a stall.
inline constexpr const char *stallExplainA = "A stall is a frame that arrived more than 25 ms late. More than ";
inline constexpr const char *stallExplainB = " a minute, or ";
inline constexpr const char *stallExplainC =
    " long ones, shows as stutter and adds delay. Lumra cannot repair it: a network cable to the PS5 helps most, "
    "then one to this computer, then a less crowded Wi-Fi band.";
inline constexpr const char *engineCPUFlow = "Optical flow on the CPU";
inline constexpr const char *enDash = "\u2013";
inline constexpr const char *inferenceFull = "Full resolution";
inline constexpr const char *inferenceTwoThirds = "2/3 (faster, softer)";
inline constexpr const char *inferenceHalf = "1/2 (fastest, softest)";
inline constexpr const char *none = "None";
inline constexpr const char *agentStopped = "Stopped";
inline constexpr const char *agentPaused = "Paused: controller in use";
inline constexpr const char *agentActive = "Active";
inline constexpr const char *agentIdle = "Idle";
inline constexpr const char *stopAgentInput = "Stop Agent Input";
inline constexpr const char *allowAgain = "Allow Again";
inline constexpr const char *allSettings = "All Settings\u2026";

}  // namespace lumra::text
