#pragma once

// The preferences of a first start, fitted to what this computer can run: a new user's first session
// should caption with the recogniser models and translation pairs that are installed, not fail on a
// language nothing here can serve.

#include "preferences/AppPreferences.hpp"
#include "preferences/PreferencesDocument.hpp"
#include "speech/SpeechRecognition.h"
#include "translation/SystemTranslator.h"

namespace TavikDesktop {

// `defaults` with the candidate languages the system recogniser has a model for (a single one left
// becomes the fixed language; none left changes nothing), and the translation target kept when its
// system pair from the recognition language is installed, else the first default target whose pair
// is, else translation off.
AppPreferences fitToInstalled(AppPreferences defaults, const tavik::platform::speech::SpeechSystem& speech,
                              const tavik::platform::SystemTranslator& translator);

// `defaults` fitted to this computer: what a stored document lacks is taken from them, as a new
// user gets them. When nothing is stored yet they are stored; a stored document (even an unreadable
// one) is left as it is.
AppPreferences firstRunDefaults(tavik::platform::SettingsStore& store, AppPreferences defaults,
                                const tavik::platform::speech::SpeechSystem& speech,
                                const tavik::platform::SystemTranslator& translator, const DiagnosticLine& diagnostic);

} // namespace TavikDesktop
