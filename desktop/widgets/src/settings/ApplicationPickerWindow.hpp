#pragma once

// The window in which the user picks the application whose audio is captured: a search field, a
// filter between running and all applications, the list with its count, and Cancel and Select. The
// confirmed choice goes to `choose`; the window changes nothing itself. The list follows the
// catalogue: a program that starts or ends comes or goes while the window is open.

#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "settings/ApplicationPicker.hpp"
#include "model/DesktopModel.hpp"

namespace TavikDesktop {

class ApplicationPickerWindow : public QWidget {
    Q_OBJECT
public:
    ApplicationPickerWindow(std::shared_ptr<DesktopModel> model, std::shared_ptr<DesktopApplications> applications,
                            std::optional<std::string> selection, std::function<void(const ApplicationChoice&)> choose,
                            std::shared_ptr<tavik::platform::MainExecutor> main);

    // Called when the window is about to close, however it closes.
    std::function<void()> onClose;
    // The catalogue or the interface language changed.
    void refresh();
    // Where it covers none of our other windows, nearest the centre of `window` (the settings window
    // that asked for it); without room beside them, over the whole of `window`; without `window`,
    // centred on the screen, inside the work area.
    void placeOver(const QWidget* window);

    ApplicationPickerState& state() { return state_; }
    QLineEdit* searchField() const { return search_; }
    QPushButton* runningButton() const { return running_; }
    QPushButton* allButton() const { return all_; }
    // One row per application: its name, its other names, and (with all applications) whether it runs.
    QTreeWidget* list() const { return list_; }
    QPushButton* selectButton() const { return select_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* countLabel() const { return count_; }
    QLabel* selectionLabel() const { return selection_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void confirm();
    void fillList();
    // The catalogue changed (a program started or ended): the list follows when its rows changed.
    void followApplications();

    std::shared_ptr<DesktopModel> model_;
    std::shared_ptr<DesktopApplications> applications_;
    std::function<void(const ApplicationChoice&)> choose_;
    std::shared_ptr<tavik::platform::MainExecutor> main_;
    ApplicationPickerState state_;
    QLineEdit* search_ = nullptr;
    QPushButton* running_ = nullptr;
    QPushButton* all_ = nullptr;
    QButtonGroup* filter_ = nullptr;
    QLabel* count_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QLabel* overlay_ = nullptr;
    QLabel* footerLoading_ = nullptr;
    QLabel* startNote_ = nullptr;
    QLabel* selection_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* select_ = nullptr;
    tavik::platform::Observation observed_;
    bool shownLoading_ = false;
};

} // namespace TavikDesktop
