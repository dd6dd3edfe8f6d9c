#pragma once

// The status menu's source and microphone submenus: the source options, the rows' values, the
// microphone entries, and the actions that change the stored source at once.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "localization/Localization.hpp"

namespace TavikDesktop {

class DesktopModel;

// What is captioned as the source menus and the settings page offer it: the system's audio, one
// application's, the microphone, both at once (stored, no longer offered) or the test file.
enum class SourceChoice { system, application, microphone, both, file };

struct SourceOption {
    std::string_view titleKey;
    SourceChoice kind; // as currentSourceKind answers
};

inline constexpr std::array<SourceOption, 3> sourceOptions{{{"source.system_audio", SourceChoice::system},
                                                            {"source.microphone", SourceChoice::microphone},
                                                            {"tray.application_label", SourceChoice::application}}};

struct AudioInputDevice {
    std::uint32_t id = 0;
    std::string name;
    std::string uid;
};

// The source row's value: the file every session captions (`testFile`, its file name), else the
// current option's title, else (a stored source no start can use) "source.choose_single".
std::string sourceRowValue(const AppPreferences& preferences, const std::optional<std::string>& testFile,
                           const DesktopLocalization& localization);
// The chosen microphone's name, "source.system_default" for none, "source.selected_unavailable_short"
// for one that is not connected.
std::string currentMicrophoneName(const AppPreferences& preferences, const std::vector<AudioInputDevice>& microphones,
                                  const DesktopLocalization& localization);

struct MicrophoneMenuEntry {
    std::string title;
    std::optional<std::string> uid; // none: the system default
    bool checked = false;
    bool enabled = true; // a chosen microphone that is gone shows disabled
    friend bool operator==(const MicrophoneMenuEntry&, const MicrophoneMenuEntry&) = default;
};
std::vector<MicrophoneMenuEntry> microphoneMenu(const AppPreferences& preferences,
                                                const std::vector<AudioInputDevice>& microphones,
                                                const DesktopLocalization& localization);

// The application kind without any application chosen before calls `chooseApplication` instead.
// Any choice ends captioning the test file.
void selectSource(DesktopModel& model, SourceChoice kind, const std::function<void()>& chooseApplication);
void selectApplication(DesktopModel& model, const std::string& executable);
void selectMicrophone(DesktopModel& model, std::optional<std::string> uid);

} // namespace TavikDesktop
