#pragma once

// A settings view over a desktop model on a manual main loop, told of every model change as the
// desktop tells it, with scripted source lists and login item.

#include "DesktopModelTestSupport.hpp"
#include "settings/SettingsView.hpp"

namespace TavikDesktop::support {

// A settings view over a model, told of every model change as the desktop tells it.
struct ViewFixture {
    ModelFixture f;
    int resets = 0;
    std::shared_ptr<DesktopModel> model;
    std::shared_ptr<SettingsNavigation> navigation = std::make_shared<SettingsNavigation>();
    std::vector<SettingsContentMeasurement> fitted;
    int hidden = 0;
    std::vector<AudioInputDevice> devices{{1, "Desk microphone", "desk"}};
    bool devicesFail = false;
    int listings = 0;
    int loginReads = 0;
    std::shared_ptr<SettingsView> view;

    // `setup` readies the model's fixture (its store, say) before the model is made.
    explicit ViewFixture(const std::function<void(DesktopModel&)>& before = {},
                         const std::function<void(ModelFixture&)>& setup = {}) {
        if (setup) setup(f);
        model = f.make();
        if (before) before(*model);
        SettingsView::Actions actions;
        actions.fitContent = [this](const SettingsContentMeasurement& m) { fitted.push_back(m); };
        actions.hidePreview = [this] { ++hidden; };
        actions.resetPosition = [this] { ++resets; };
        SettingsView::Sources sources;
        sources.running = [] {
            return std::vector<DesktopApplications::RunningApplication>{
                {"/usr/bin/zed", std::string("Zed"), std::nullopt},
                {"/usr/bin/amp", std::string("Amp"), std::nullopt},
                {"/usr/bin/zed", std::string("Zed again"), std::nullopt}};
        };
        sources.inputDevices = [this] {
            ++listings;
            if (devicesFail) throw std::runtime_error("no server");
            return devices;
        };
        sources.background = f.main;
        auto makeLogin = [this] {
            return std::make_shared<LoginItemController>(
                [this] {
                    ++loginReads;
                    return LoginItemController::Status::notRegistered;
                },
                [] {}, [] {});
        };
        view = SettingsView::make(f.main, model, navigation, nullptr, makeLogin, actions, sources);
        model->didChange = [this](DesktopModel::Change) {
            if (view) view->modelDidChange();
        };
    }
    ~ViewFixture() {
        if (model) model->didChange = nullptr;
    }
    void settle() { f.main->runUntilIdle(); }
};

} // namespace TavikDesktop::support
