#pragma once

// The application picker's state as plain values: the catalogue filtered by a search text and by
// running applications only, the selected row (dropped as soon as it is no longer shown, and not
// brought back), and the texts of its count, list and footer. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/DesktopApplications.hpp"
#include "localization/Localization.hpp"

namespace TavikDesktop {

// The rows to show, in the catalogue's order: running ones only when asked, and those whose name,
// other names or identifier contains the trimmed search text (ignoring case and accents); blank
// text keeps all.
std::vector<ApplicationChoice> filteredApplicationChoices(const std::vector<ApplicationChoice>& choices,
                                                          const std::string& search, bool runningOnly);

class ApplicationPickerState {
public:
    ApplicationPickerState(std::shared_ptr<DesktopApplications> applications, std::optional<std::string> selection);

    const std::string& search() const noexcept { return search_; }
    bool runningOnly() const noexcept { return runningOnly_; }
    const std::optional<std::string>& selected() const noexcept { return selected_; }
    const std::vector<ApplicationChoice>& rows() const noexcept { return rows_; }
    std::optional<ApplicationChoice> selectedChoice() const;

    void setSearch(std::string search);
    void setRunningOnly(bool runningOnly);
    void select(std::optional<std::string> id);
    // The catalogue's choices changed.
    void update();

    struct Texts {
        std::string title;
        std::string count;
        std::optional<std::string> listOverlay; // over an empty list
        std::optional<std::string> footerLoading;
        std::optional<std::string> startNote; // the selected application is not running
        std::string selection;
        std::string selectionToolTip;
        bool selectEnabled = false;
    };
    Texts texts(const DesktopLocalization& localization) const;
    // The note after a row's name, shown only when all applications are listed.
    std::optional<std::string> rowNote(const ApplicationChoice& choice, const DesktopLocalization& localization) const;

private:
    void reconcile();

    std::shared_ptr<DesktopApplications> applications_;
    std::optional<std::string> selected_;
    std::string search_;
    bool runningOnly_ = true;
    std::vector<ApplicationChoice> rows_;
};

} // namespace TavikDesktop
