#pragma once

// The models page drawn with Qt widgets: each drawing of the headless page (ModelsPage) becomes a
// fresh set of widgets, rebuilt once per turn of the event loop after the page or the hub changed,
// never while a mouse button is held (the button pressed stays until it is released).
// The search fields keep their focus and cursor across rebuilds, collapsible groups their state.

#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <memory>

#include "models/ModelsPage.hpp"

class QBoxLayout;
class QPushButton;
class QMessageBox;
class QVBoxLayout;

namespace TavikDesktop {

class ModelsPageWidget : public QWidget {
    Q_OBJECT

public:
    explicit ModelsPageWidget(std::shared_ptr<ModelsPage> page, QWidget* parent = nullptr);
    ~ModelsPageWidget() override;

    ModelsPage& page() const { return *page_; }
    // Draws the page's current state now instead of on the next turn of the loop.
    void rebuild();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void scheduleRebuild();
    void buildCatalogue(QVBoxLayout* layout);
    void buildDetails(QVBoxLayout* layout);
    void buildDownloads(QVBoxLayout* layout);
    void buildSpeechResources(QVBoxLayout* layout);
    void buildTranslationResources(QVBoxLayout* layout);
    // Ends the preparation that runs.
    QPushButton* cancelButton(const ResourceButton& cancel);
    // The page's failure line, once per drawing.
    void addFailureLine(QVBoxLayout* layout);
    void addJobStatus(QVBoxLayout* layout, const JobStatusView& status);
    // The phase, the bytes and the bar (with `keepRoom`, its room also before the total is known).
    void addJobProgress(QVBoxLayout* layout, const JobStatusView& status, bool keepRoom = false);
    void addJobRetry(QVBoxLayout* layout, const JobStatusView& status);
    void addJobActions(QBoxLayout* layout, const std::string& id, const std::vector<JobActionButton>& actions);
    // A group whose content shows while it is open; open groups stay open across rebuilds.
    QVBoxLayout* addCollapsible(QVBoxLayout* layout, const QString& id, const QString& title, int spacing);
    void showDialogs();
    void chooseCacheFolder(const QString& prompt);

    std::shared_ptr<ModelsPage> page_;
    QWidget* content_ = nullptr;
    QSet<QString> openGroups_;
    QPointer<QMessageBox> deletionDialog_;
    QPointer<QMessageBox> discardDialog_;
    bool rebuildPending_ = false; // the drawing is out of date
    bool failureShown_ = false;   // this drawing shows the failure line beside its pair
    bool rebuildPosted_ = false;  // a rebuild waits for the next turn of the loop
};

} // namespace TavikDesktop
