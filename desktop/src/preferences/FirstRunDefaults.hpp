#pragma once

// The preferences of a first start, fitted to what this computer can run: a new user's first session
// should caption with the recogniser models and translation pairs that are installed, not fail on a
// language nothing here can serve.

#include "preferences/AppPreferences.hpp"
#include "preferences/PreferencesStorage.hpp"
#include "speech/SpeechRecognition.h"
#include "translation/SystemTranslator.h"

namespace TavikDesktop {

// `defaults` with the candidate languages the system recogniser has a model for (a single one left
// becomes the fixed language; none left changes nothing), and the translation target kept when its
// system pair from the recognition language is installed, else the first default target whose pair
// is, else translation off.
AppPreferences fitToInstalled(AppPreferences defaults, const tavik::platform::speech::SpeechSystem& speech,
                              const tavik::platform::SystemTranslator& translator);

// When nothing is stored yet, stores `defaults` fitted to this computer and answers them; a stored
// document (even an unreadable one) is left as it is and `defaults` are answered unchanged.
AppPreferences firstRunDefaults(tavik::platform::SettingsStore& store, AppPreferences defaults,
                                const tavik::platform::speech::SpeechSystem& speech,
                                const tavik::platform::SystemTranslator& translator, const DiagnosticLine& diagnostic);

} // namespace TavikDesktop
