// The name of every entry of the text tables (desktop/ui/texts.cpp); its value is the entry's
// index, so screens say which text they show and the tables keep their order.
#pragma once

namespace tarvix::desktop::ui {

// An entry of the text tables. Only the names below make one; the tables' tests walk the indices.
enum class TextId : int {};

// The entry a number of places after another (days of the week, months in a row).
constexpr TextId operator+(TextId id, int places) {
  return static_cast<TextId>(static_cast<int>(id) + places);
}
constexpr TextId operator-(TextId id, int places) {
  return static_cast<TextId>(static_cast<int>(id) - places);
}

namespace txt {

// clang-format off
inline constexpr TextId kThisComputersNumber{0};  // This computer's number
inline constexpr TextId kReadOutTechnician{1};  // Read it out to the technician who is going to he…
inline constexpr TextId kReadyReceiveHelp{2};  // Ready to receive help
inline constexpr TextId kThisComputerOnly{3};  // This computer can only connect to others
inline constexpr TextId kControlled{4};  // To be controlled
inline constexpr TextId kMacOSAsksSwitch{5};  // macOS asks you to switch Tarvix on in Privacy & Se…
inline constexpr TextId kIfMacOSAsks{6};  // If macOS asks to quit and reopen Tarvix, do it: screen…
inline constexpr TextId kScreenRecording{7};  // Screen Recording
inline constexpr TextId kAccessibility{8};  // Accessibility
inline constexpr TextId kOpenSettings{9};  // Open Settings
inline constexpr TextId kConnectingServer{10};  // Connecting to the server…
inline constexpr TextId kCopy{11};  // Copy
inline constexpr TextId kCopied{12};  // Copied
inline constexpr TextId kConnectAnotherComputer{13};  // Connect to another computer
inline constexpr TextId kNineDigitNumber{14};  // 9-digit number
inline constexpr TextId kConnect{15};  // Connect
inline constexpr TextId kRecent{16};  // Recent
inline constexpr TextId kFavourites{17};  // Favourites
inline constexpr TextId kComputersConnectAppear{18};  // The computers you connect to will appear h…
inline constexpr TextId kStarComputerKeep{19};  // Star a computer to keep it here.
inline constexpr TextId kComputers{20};  // Computers
inline constexpr TextId kSearchNameGroup{21};  // Search by name, group or number
inline constexpr TextId kSignSeeComputers{22};  // Sign in to see the computers of your company tha…
inline constexpr TextId kAskingServerList{23};  // Asking the server for the list…
inline constexpr TextId kListCouldNot{24};  // The list could not be fetched from the server. It wi…
inline constexpr TextId kListCouldNotBrought{25};  // The list could not be brought up to date: thi…
inline constexpr TextId kCompanyHasNo{26};  // Your company has no computers that can be entered wi…
inline constexpr TextId kNoComputerMatches{27};  // No computer matches the search.
inline constexpr TextId kNoGroup{28};  // No group
inline constexpr TextId kOneComputer{29};  // 1 computer
inline constexpr TextId kNComputers{30};  // {} computers
inline constexpr TextId kNoneOnline{31};  // none online
inline constexpr TextId kOnline{32};  // online
inline constexpr TextId kOffline{33};  // offline
inline constexpr TextId kOfflineSince{34};  // offline since {when}
inline constexpr TextId kOfflineSinceDate{35};  // offline since {when}
inline constexpr TextId kComputerNotConnected{36};  // The computer is not connected to the server
inline constexpr TextId kInside{37};  // inside
inline constexpr TextId kOneIsInside{38};  // {who} is inside
inline constexpr TextId kSeveralAreInside{39};  // {who} are inside
inline constexpr TextId kAnd{40};  // and
inline constexpr TextId kAddFavourites{41};  // Add to favourites
inline constexpr TextId kRemoveFavourites{42};  // Remove from favourites
inline constexpr TextId kRename{43};  // Rename
inline constexpr TextId kRemoveList{44};  // Remove from the list
inline constexpr TextId kConnectedTarvixServer{45};  // Connected to the Tarvix server
inline constexpr TextId kNoConnectionServer{46};  // No connection to the server. Still trying
inline constexpr TextId kVersion{47};  // Version
inline constexpr TextId kSignIn{48};  // Sign in
inline constexpr TextId kSettings{49};  // Settings
inline constexpr TextId kLanguage{50};  // Language
inline constexpr TextId kSameSystem{51};  // Same as the system
inline constexpr TextId kAppearance{52};  // Appearance
inline constexpr TextId kThisComputer{53};  // This computer
inline constexpr TextId kOpenTarvix{54};  // Open Tarvix
inline constexpr TextId kQuit{55};  // Quit
inline constexpr TextId kInsideTitle{56};  // Inside
inline constexpr TextId kInstallTarvix{57};  // Install Tarvix…
inline constexpr TextId kRemoveTarvix{58};  // Remove Tarvix…
inline constexpr TextId kOneMomentWindows{59};  // One moment: Windows is asking for an administrat…
inline constexpr TextId kInstalledWhoeverHelps{60};  // Installed, whoever helps you can deal with…
inline constexpr TextId kInstallTarvixThis{61};  // Install Tarvix on this computer
inline constexpr TextId kSoWhoeverHelps{62};  // So that whoever helps you can deal with permission…
inline constexpr TextId kInstall{63};  // Install
inline constexpr TextId kInstallUnattendedAccessItem{64};  // Install for unattended access…
inline constexpr TextId kInstallUnattendedAccess{65};  // Install for unattended access
inline constexpr TextId kGiveUnattendedAccess{66};  // Give unattended access
inline constexpr TextId kTechniciansSupportCompany{67};  // The technicians of your support company…
inline constexpr TextId kEnrolmentCode{68};  // Enrolment code
inline constexpr TextId kTechnicianGivesLasts{69};  // Your technician gives it to you. It lasts 24…
inline constexpr TextId kEnrolmentCodeShape{70};  // An enrolment code is 12 letters and digits, li…
inline constexpr TextId kWindowsAskAdministrator{71};  // Windows will ask for an administrator
inline constexpr TextId kGiveAccess{72};  // Give access
inline constexpr TextId kOneMoment{73};  // One moment…
inline constexpr TextId kInstalledUnattendedAccess{74};  // Installed, with unattended access
inline constexpr TextId kTechniciansWhoMay{75};  // The technicians of {org} who may look after the…
inline constexpr TextId kTechniciansWhoMayLook{76};  // The technicians of {org} who may look after…
inline constexpr TextId kInstalledButWithout{77};  // Installed, but without unattended access
inline constexpr TextId kCodeHasExpired{78};  // The code has expired: they last 24 hours.
inline constexpr TextId kCodeHasBeen{79};  // The code has been used already: each one is good for…
inline constexpr TextId kThereNoSuch{80};  // There is no such code: check that it is typed right.
inline constexpr TextId kTooManyWrong{81};  // Too many wrong codes from this network: wait an hour.
inline constexpr TextId kServerDidNot{82};  // The server did not accept the code ({code}).
inline constexpr TextId kAskAnotherOne{83};  // Ask for another one and type it in Settings.
inline constexpr TextId kTypeAgainSettings{84};  // Type it again in Settings.
inline constexpr TextId kRemoveUnattendedAccessQuestion{85};  // Remove unattended access?
inline constexpr TextId kTechniciansNoLonger{86};  // The technicians of {org} will no longer be ab…
inline constexpr TextId kRemove{87};  // Remove
inline constexpr TextId kUnattendedAccess{88};  // Unattended access
inline constexpr TextId kRemoveUnattendedAccessItem{89};  // Remove unattended access…
inline constexpr TextId kGiveUnattendedAccessItem{90};  // Give unattended access…
inline constexpr TextId kThirdPartyLicences{91};  // Third-party licences
inline constexpr TextId kLibrariesTypefacesInside{92};  // The libraries and typefaces inside Tarvi…
inline constexpr TextId kSharedScreen{93};  // Shared screen
inline constexpr TextId kChooseScreenAgain{94};  // Choose the screen again
inline constexpr TextId kNextTimeTechnician{95};  // The next time a technician comes in, the syste…
inline constexpr TextId kCheckUpdates{96};  // Check for updates
inline constexpr TextId kChecking{97};  // Checking…
inline constexpr TextId kHaveLatestVersion{98};  // You have the latest version
inline constexpr TextId kTarvixChannel{99};  // Tarvix {v}, {c} channel.
inline constexpr TextId kThereNewVersion{100};  // There is a new version: {v}
inline constexpr TextId kBeingDownloadedChecked{101};  // It is being downloaded and checked.
inline constexpr TextId kDownloadedCheckedGoes{102};  // It is downloaded and checked. It goes in b…
inline constexpr TextId kCouldNotCheck{103};  // Could not check
inline constexpr TextId kChecksAgainItself{104};  // {why} It checks again by itself every 6 hours.
inline constexpr TextId kTest{105};  // test
inline constexpr TextId kStable{106};  // stable
inline constexpr TextId kLight{107};  // Light
inline constexpr TextId kDark{108};  // Dark
inline constexpr TextId kSignOut{109};  // Sign out
inline constexpr TextId kNumberNotValid{110};  // That number is not valid: it must have 9 digits.
inline constexpr TextId kNumberThisVery{111};  // That is the number of this very computer.
inline constexpr TextId kLinkTarvixWas{112};  // The link Tarvix was opened with cannot be understo…
inline constexpr TextId kLinkNoLonger{113};  // The link is no longer valid: it lasts one minute an…
inline constexpr TextId kCouldNotConnect{114};  // Could not connect with the link: the server does…
inline constexpr TextId kThereSessionsOpen{115};  // There are sessions open as another technician.…
inline constexpr TextId kThisVersionTarvix{116};  // This version of Tarvix no longer works: it has…
inline constexpr TextId kThereNewVersionTarvix{117};  // There is a new version of Tarvix.
inline constexpr TextId kDownload{118};  // Download
inline constexpr TextId kToday{119};  // today
inline constexpr TextId kYesterday{120};  // yesterday
inline constexpr TextId kMonday{121};  // Monday
inline constexpr TextId kTuesday{122};  // Tuesday
inline constexpr TextId kWednesday{123};  // Wednesday
inline constexpr TextId kThursday{124};  // Thursday
inline constexpr TextId kFriday{125};  // Friday
inline constexpr TextId kSaturday{126};  // Saturday
inline constexpr TextId kSunday{127};  // Sunday
inline constexpr TextId kJan{128};  // Jan
inline constexpr TextId kFeb{129};  // Feb
inline constexpr TextId kMar{130};  // Mar
inline constexpr TextId kApr{131};  // Apr
inline constexpr TextId kMay{132};  // May
inline constexpr TextId kJun{133};  // Jun
inline constexpr TextId kJul{134};  // Jul
inline constexpr TextId kAug{135};  // Aug
inline constexpr TextId kSep{136};  // Sep
inline constexpr TextId kOct{137};  // Oct
inline constexpr TextId kNov{138};  // Nov
inline constexpr TextId kDec{139};  // Dec
inline constexpr TextId kConnectOtherComputers{140};  // To connect to other computers. No account…
inline constexpr TextId kEmail{141};  // Email
inline constexpr TextId kPassword{142};  // Password
inline constexpr TextId kSignInEnter{143};  // Sign in
inline constexpr TextId kCodeAuthenticatorApp{144};  // The code of your authenticator app is asked…
inline constexpr TextId kIForgotMy{145};  // I forgot my password
inline constexpr TextId kAskWhoeverManages{146};  // Ask whoever manages Tarvix at your company to…
inline constexpr TextId kVerificationCode{147};  // Verification code
inline constexpr TextId kTypeSixDigitCode{148};  // Type the 6-digit code from your authenticator a…
inline constexpr TextId kCode{149};  // Code
inline constexpr TextId kCheck{150};  // Check
inline constexpr TextId kBack{151};  // Back
inline constexpr TextId kProtectAccount{152};  // Protect your account
inline constexpr TextId kScanThisCode{153};  // Scan this code with an authenticator app, such as G…
inline constexpr TextId kTypeThisKey{154};  // Or type this key into the app:
inline constexpr TextId kTurnOn{155};  // Turn on
inline constexpr TextId kEmailPasswordNot{156};  // The email or the password is not right.
inline constexpr TextId kCodeNotRight{157};  // That code is not right. Wait for the next one and t…
inline constexpr TextId kTooManyAttempts{158};  // Too many attempts in a row. Wait a minute and tr…
inline constexpr TextId kServerCannotReached{159};  // The server cannot be reached. Check the inte…
inline constexpr TextId kSessionHasExpired{160};  // The session has expired. Sign in again.
inline constexpr TextId kCouldNotBeDone{161};  // It could not be done
inline constexpr TextId kTarvixCouldNot{162};  // Tarvix could not open its window on this computer.
inline constexpr TextId kFindsNoGraphics{163};  // It finds no graphics card or video driver to dra…
inline constexpr TextId kConnectionRequest{164};  // Connection request
inline constexpr TextId kTechnicianWantsConnect{165};  // A technician wants to connect to this com…
inline constexpr TextId kIdentityCheckedTarvix{166};  // Identity checked by Tarvix
inline constexpr TextId kIfAcceptThey{167};  // If you accept, they will see your screen and use th…
inline constexpr TextId kIfSystemThen{168};  // If the system then asks which screen to share, also…
inline constexpr TextId kReject{169};  // Reject
inline constexpr TextId kAccept{170};  // Accept
inline constexpr TextId kSecondsLeftAnswer{171};  // {} s left to answer
inline constexpr TextId kSessionProgress{172};  // Session in progress
inline constexpr TextId kConnectedThisComputer{173};  // Connected to this computer
inline constexpr TextId kSince{174};  // since
inline constexpr TextId kThrowOut{175};  // Throw {} out
inline constexpr TextId kCutConnection{176};  // Cut the connection
inline constexpr TextId kSessionConnectingServer{177};  // Connecting to the server…
inline constexpr TextId kTellingComputer{178};  // Telling the computer…
inline constexpr TextId kWaitingThemAccept{179};  // Waiting for them to accept at the computer…
inline constexpr TextId kWaitingTechnicianSession{180};  // Waiting for a technician in the session…
inline constexpr TextId kAcceptedFindingBest{181};  // Accepted. Finding the best way…
inline constexpr TextId kConnectionLostConnecting{182};  // Connection lost. Connecting again…
inline constexpr TextId kRestartComputer{183};  // Restart the computer
inline constexpr TextId kRestartComputerQuestion{184};  // Restart the computer?
inline constexpr TextId kWindowsWarnWhoever{185};  // Windows will warn whoever is at the computer…
inline constexpr TextId kRestart{186};  // Restart
inline constexpr TextId kIsRestartingComputer{187};  // is restarting the computer
inline constexpr TextId kRestartingComputer{188};  // Restarting the computer…
inline constexpr TextId kTarvixConnectAgain{189};  // Tarvix will connect again as soon as Windows…
inline constexpr TextId kComputerRestartRight{190};  // The computer will restart right away. Tarvi…
inline constexpr TextId kTarvixConnectAgainSoon{191};  // Tarvix will connect again as soon as the…
inline constexpr TextId kThisMacHas{192};  // This Mac has FileVault: when it starts, somebody has…
inline constexpr TextId kStopWaiting{193};  // Stop waiting
inline constexpr TextId kComputerDidNot{194};  // The computer did not restart
inline constexpr TextId kRecord{195};  // Record
inline constexpr TextId kRecording{196};  // Recording
inline constexpr TextId kStopRecording{197};  // Stop recording
inline constexpr TextId kWaitingComputersPicture{198};  // Waiting for the computer's picture to st…
inline constexpr TextId kRecordingSaved{199};  // Recording saved
inline constexpr TextId kRecordingStopped{200};  // The recording stopped
inline constexpr TextId kThisSystemDoes{201};  // This system does not say where the videos folder…
inline constexpr TextId kHearComputersSound{202};  // Hear the computer's sound
inline constexpr TextId kStopHearingComputers{203};  // Stop hearing the computer's sound
inline constexpr TextId kSoundNeedsTarvix{204};  // Sound needs Tarvix 0.1.3 or later on the comput…
inline constexpr TextId kNoSound{205};  // No sound
inline constexpr TextId kComputerHasNo{206};  // The computer has no sound output: it has no sound…
inline constexpr TextId kHearsSound{207};  // Hears the sound
inline constexpr TextId kWaitingPicture{208};  // Waiting for the picture…
inline constexpr TextId kCancel{209};  // Cancel
inline constexpr TextId kClose{210};  // Close
inline constexpr TextId kTryAgain{211};  // Try again
inline constexpr TextId kMonitor{212};  // Monitor
inline constexpr TextId kCtrlAltDel{213};  // Ctrl+Alt+Del
inline constexpr TextId kOnlyWhenTarvix{214};  // Only when Tarvix is installed on the computer.
inline constexpr TextId kKeyboard{215};  // Keyboard
inline constexpr TextId kCtrlArrivesCmd{216};  // Ctrl arrives as Cmd
inline constexpr TextId kMacShortcutsUse{217};  // On a Mac shortcuts use Cmd: this way Ctrl+C copi…
inline constexpr TextId kClipboard{218};  // Clipboard
inline constexpr TextId kFiles{219};  // Files
inline constexpr TextId kDropSendComputer{220};  // Drop to send it to the computer
inline constexpr TextId kFoldersNotSent{221};  // Folders are not sent: drop the files in them.
inline constexpr TextId kQuality{222};  // Quality
inline constexpr TextId kWantsJoinSession{223};  // {} wants to join the session
inline constexpr TextId kShareClipboard{224};  // Share the clipboard
inline constexpr TextId kWhatCopyHere{225};  // What you copy here can be pasted on the computer, a…
inline constexpr TextId kTarvixComputerOlder{226};  // The Tarvix on that computer is older than fi…
inline constexpr TextId kFilesThisComputer{227};  // This computer
inline constexpr TextId kStart{228};  // Start
inline constexpr TextId kUpFolderAbove{229};  // Up to the folder above
inline constexpr TextId kEmptyFolder{230};  // Empty folder
inline constexpr TextId kThereMoreThan{231};  // There are more than fit here.
inline constexpr TextId kSendComputer{232};  // Send to the computer
inline constexpr TextId kBringThisComputer{233};  // Bring to this computer
inline constexpr TextId kSavedDownloadsTarvix{234};  // It is saved in Downloads\Tarvix on the com…
inline constexpr TextId kSaved{235};  // It is saved in {}.
inline constexpr TextId kThisComputerDoes{236};  // This computer does not say where to save what a…
inline constexpr TextId kTransfers{237};  // Transfers
inline constexpr TextId kMarkFileOne{238};  // Mark a file on one side and send it to the other.
inline constexpr TextId kOpenFolder{239};  // Open the folder
inline constexpr TextId kClearFinished{240};  // Clear finished
inline constexpr TextId kWaiting{241};  // Waiting
inline constexpr TextId kDone{242};  // Done
inline constexpr TextId kCancelled{243};  // Cancelled
inline constexpr TextId kOf{244};  // of
inline constexpr TextId kDecimalSeparator{245};  // .
inline constexpr TextId kDoesNotExist{246};  // It does not exist
inline constexpr TextId kNoPermission{247};  // No permission
inline constexpr TextId kNotFile{248};  // It is not a file
inline constexpr TextId kDiskFull{249};  // The disk is full
inline constexpr TextId kTooManyFiles{250};  // Too many files waiting
inline constexpr TextId kDidNotArrive{251};  // It did not arrive whole
inline constexpr TextId kNobodySignedComputer{252};  // Nobody is signed in at the computer
inline constexpr TextId kSessionCouldNotBeDone{253};  // It could not be done
inline constexpr TextId kOneTechnician{254};  // 1 technician
inline constexpr TextId kNTechnicians{255};  // {} technicians
inline constexpr TextId kYou{256};  // you
inline constexpr TextId kFullScreen{257};  // Full screen
inline constexpr TextId kLeaveFullScreen{258};  // Leave full screen
inline constexpr TextId kDisconnect{259};  // Disconnect
inline constexpr TextId kLosslessColour4{260};  // Lossless colour (4:4:4)
inline constexpr TextId kColouredTextLooks{261};  // Coloured text looks sharper. It takes more net…
inline constexpr TextId kSmallerPicture{262};  // Smaller picture
inline constexpr TextId kNetworkCannotCarry{263};  // The network cannot carry the picture at its s…
inline constexpr TextId kPicturesPerSecond{264};  // pictures per second
inline constexpr TextId kDelay{265};  // delay
inline constexpr TextId kDirectLocalNetwork{266};  // Direct, on the local network
inline constexpr TextId kDirect{267};  // Direct
inline constexpr TextId kThroughServer{268};  // Through the server
inline constexpr TextId kThroughServerOver{269};  // Through the server, over TLS
inline constexpr TextId kAtComputer{270};  // at the computer
inline constexpr TextId kNumberDoesNot{271};  // That number does not exist.
inline constexpr TextId kComputerNotConnectedNow{272};  // That computer is not connected now.
inline constexpr TextId kComputerCannotControlled{273};  // That computer cannot be controlled yet.
inline constexpr TextId kConnectionWasNot{274};  // The connection was not accepted.
inline constexpr TextId kNobodyAnsweredComputer{275};  // Nobody answered at the computer.
inline constexpr TextId kComputerAlreadyHas{276};  // That computer already has another request on…
inline constexpr TextId kNotAllowedConnect{277};  // You are not allowed to connect to that compute…
inline constexpr TextId kConnectionWasCut{278};  // The connection was cut from the computer.
inline constexpr TextId kConnectionWasLost{279};  // The connection was lost.
inline constexpr TextId kConnectionCouldNot{280};  // The connection could not be set up.
inline constexpr TextId kAccountDisabled{281};  // Your account is disabled.
inline constexpr TextId kThisComputerNo{282};  // This computer no longer allows access without acc…
inline constexpr TextId kMayNoLonger{283};  // You may no longer enter this computer without being…
inline constexpr TextId kTarvixWasClosed{284};  // Tarvix was closed on the computer.
inline constexpr TextId kThisComputerDoesNot{285};  // This computer does not identify itself as la…
inline constexpr TextId kAnswerDoesNot{286};  // The answer does not come from the computer it clai…
inline constexpr TextId kNoWayComputer{287};  // No way to the computer was found.
inline constexpr TextId kEndedCouldNotConnect{288};  // Could not connect
// clang-format on

}  // namespace txt

}  // namespace tarvix::desktop::ui
