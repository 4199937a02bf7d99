// The program entry: set up the application, create the main window, run the event loop.
#include <QApplication>

#include "app/MainUnit.h"
#include "platform/Application.h"

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    TApplication application(QCoreApplication::applicationFilePath().toLocal8Bit().toStdString());
    application.Initialize();
    TMainForm MainForm;
    application.SetMainForm(&MainForm);
    MainForm.Show();
    application.Run();
    return 0;
}
