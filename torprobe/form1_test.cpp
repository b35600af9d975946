// Drives torprobe's Form1 on Qt's offscreen platform: real clicks, real message boxes answered from
// the test, the real TorrentReader component (and a logging stand-in for counting objects and calls).
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>

#include "torprobe/form1.h"
#include "torprobe/message_box_answerer.h"

namespace torprobe {
// QCOMPARE finds this overload through the namespace of Box and prints both boxes when they
// differ. QTest::toString allocates the result and the test library frees it.
char* toString(const MessageBoxAnswerer::Box& box) {
    return QTest::toString("[" + box.caption + "] " + box.text);
}
}  // namespace torprobe

using torprobe::Form1;
using Box = torprobe::MessageBoxAnswerer::Box;

namespace {

const QString kData = QStringLiteral(TORRENTREADER_TESTDATA);
// The text ReaderRef::create builds for REGDB_E_CLASSNOTREG: the message of script error 429, then
// the reason in parentheses.
const QString kNotRegistered =
    "ActiveX component can't create object (TorrentReader {83359FF9-CA9F-4EF9-8F58-BCDCA347E961} is not registered)";
// The five result boxes before any click. All of them start with the same text, and Text6 is not
// among them.
const QStringList kInitial = {"Text1", "Text1", "Text1", "Text1", "Text1"};

}  // namespace

// The tests click the real buttons and compare the message boxes and the text boxes afterwards.
// Each test that clicks first chooses a registry file, which decides whether the click meets the
// real component, the logging one, or none that can be created.
class Form1Test : public QObject {
    Q_OBJECT

private:
    // Holds the registry files, the spy log and the invalid torrent, and is deleted together with
    // the test object.
    QTemporaryDir dir_;
    QString emptyRegistry_, realRegistry_, spyRegistry_, brokenRegistry_, spyLog_;

    // Creation happens inside the click, so this has to be called before it. The variable stays
    // set from test to test, which is why each test that clicks sets its own.
    void useRegistry(const QString& path) { qputenv("COMPONENT_REGISTRY", path.toLocal8Bit()); }
    void registerLibrary(const QString& registry, const QString& library) {
        QProcess regsvr;
        // The registry is set in the child's environment only, so registering a library does not
        // change the one this process uses.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("COMPONENT_REGISTRY", registry);
        regsvr.setProcessEnvironment(env);
        regsvr.start(QStringLiteral(REGSVR_PATH), {"-s", library});
        QVERIFY(regsvr.waitForFinished());
        QCOMPARE(regsvr.exitCode(), 0);
    }
    // Finds the box by the object name the form gave it; an unknown name gives null.
    static QLineEdit* box(Form1& form, const char* name) { return form.findChild<QLineEdit*>(name); }
    static QStringList texts(Form1& form) {
        QStringList out;
        for (const char* name : {"Text1", "Text2", "Text3", "Text4", "Text5"}) out << box(form, name)->text();
        return out;
    }
    // Clicks the button and returns the message boxes it showed, in order.
    static QList<Box> click(Form1& form, const QString& button) {
        // The answerer has to exist before the click. Each message box blocks the handler in its
        // own event loop, and only the answerer's timer, running in that loop, closes it.
        torprobe::MessageBoxAnswerer answerer([](QMessageBox* shown) {
            // While a spy log is set, the boxes are written to it too, so one file shows how boxes
            // and component calls follow each other. The line is written before OK is pressed,
            // thus ahead of anything the handler does next.
            const QByteArray log = qgetenv("TORPROBE_SPY_LOG");
            if (log.isEmpty()) return;
            QFile file(QString::fromLocal8Bit(log));
            if (file.open(QIODevice::Append)) file.write("box " + shown->windowTitle().toUtf8() + ": " + shown->text().toUtf8() + "\n");
        });
        // This returns only when the handler has finished and its boxes are closed, so the
        // recorded list is complete.
        QTest::mouseClick(form.findChild<QPushButton*>(button), Qt::LeftButton);
        return answerer.boxes();
    }
    QStringList spyLog() {
        QFile file(spyLog_);
        // No log file, as after init() removed it, counts as an empty log.
        if (!file.open(QIODevice::ReadOnly)) return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        // The newline after the last entry leaves an empty piece at the end, which would spoil the
        // comparison.
        lines.removeAll(QString());
        return lines;
    }

private slots:
    // Runs once before the tests and their data functions, so both can use dir_ and the paths set
    // here.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        emptyRegistry_ = dir_.filePath("empty.reg");
        QFile empty(emptyRegistry_);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        realRegistry_ = dir_.filePath("real.reg");
        spyRegistry_ = dir_.filePath("spy.reg");
        brokenRegistry_ = dir_.filePath("broken.reg");
        spyLog_ = dir_.filePath("spy.log");
        registerLibrary(realRegistry_, TORRENTREADER_LIBRARY);
        registerLibrary(spyRegistry_, SPY_LIBRARY);
        QFile broken(brokenRegistry_);
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // The class is registered here, but its library does not exist. Creation thus fails with a
        // code other than "not registered", which takes the other branch of the error text.
        broken.write("CLSID\\{83359FF9-CA9F-4EF9-8F58-BCDCA347E961}\\InprocServer32=" +
                     dir_.filePath("gone.so").toUtf8() + "\n");
    }

    // Runs before every test and every data row, so no log, spy setting or forced failure carries
    // over.
    void init() {
        qunsetenv("TORPROBE_SPY_LOG");
        qunsetenv("TORPROBE_SPY_FAIL");
        QFile::remove(spyLog_);
    }

    void opensWithTheInitialTextsAndLayout() {
        Form1 form;
        form.show();
        // The geometry checks below need the layout to have been applied, which is the case once
        // the window is shown.
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.windowTitle(), QString("Form1"));
        QCOMPARE(texts(form), kInitial);
        QCOMPARE(box(form, "Text6")->text(), QString("e:\\1.torrent"));
        QCOMPARE(form.findChild<QPushButton*>("Command1")->text(), QString("Command1"));
        QCOMPARE(form.findChild<QPushButton*>("Command2")->text(), QString("Command2"));

        const QRect first = box(form, "Text1")->geometry();
        const int step = box(form, "Text2")->y() - first.y();
        // The rows must not overlap: the distance between two tops is at least the height of one
        // box.
        QVERIFY(step > first.height() - 1);
        const char* column[] = {"Text1", "Text2", "Text3", "Text4", "Text5"};
        for (int i = 0; i < 5; ++i) {
            const QRect r = box(form, column[i])->geometry();
            QCOMPARE(r.x(), first.x());
            QCOMPARE(r.width(), first.width());
            // Equal spacing: Text4, with i = 3, lies three steps below Text1.
            QCOMPARE(r.y(), first.y() + i * step);
        }
        const QRect path = box(form, "Text6")->geometry();
        const QRect c1 = form.findChild<QPushButton*>("Command1")->geometry();
        const QRect c2 = form.findChild<QPushButton*>("Command2")->geometry();
        QVERIFY(path.y() > box(form, "Text5")->geometry().bottom());
        // The column's own left margin of 16 sets it to the right of the path box, which has only
        // the outer margin.
        QVERIFY(path.x() < first.x());
        QVERIFY(path.width() < first.width());
        // QRect::right() is the last pixel inside the rectangle, so a greater left edge means no
        // overlap.
        QVERIFY(c1.left() > path.right());
        QVERIFY(c2.left() > c1.right());
        // The path box and the buttons may differ in height, so their centres may be up to 2
        // pixels apart.
        QVERIFY(qAbs(c1.center().y() - path.center().y()) <= 2);
        QVERIFY(qAbs(c2.center().y() - path.center().y()) <= 2);
    }

    void missingComponentShowsOnlyTheErrorBox_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("broken");
        QTest::addColumn<QString>("description");
        QTest::newRow("Command1, not registered") << "Command1" << false << kNotRegistered;
        QTest::newRow("Command2, not registered") << "Command2" << false << kNotRegistered;
        // Here the reason carries the HRESULT as eight hex digits, since the class was found but
        // could not be created.
        const QString gone = "ActiveX component can't create object (TorrentReader "
                             "{83359FF9-CA9F-4EF9-8F58-BCDCA347E961} could not be created, 0x8004015F)";
        QTest::newRow("Command1, library gone") << "Command1" << true << gone;
        QTest::newRow("Command2, library gone") << "Command2" << true << gone;
    }
    void missingComponentShowsOnlyTheErrorBox() {
        QFETCH(QString, button);
        QFETCH(bool, broken);
        QFETCH(QString, description);
        useRegistry(broken ? brokenRegistry_ : emptyRegistry_);
        Form1 form;
        // The path names a valid torrent, so the error can come only from creating the object.
        box(form, "Text6")->setText(kData + "/single.torrent");
        // Status and StatusText fail as well, so their boxes are not shown. The error is
        // torprobe's own, hence the caption.
        QCOMPARE(click(form, button), (QList<Box>{{"torprobe", description}}));
        QCOMPARE(texts(form), kInitial);
    }

    void showsTheValuesOfValidTorrents_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("status");
        // The values are in the order of the boxes: name, announce, file count, info hash, total
        // size.
        const QStringList single = {"notes.txt", "http://tracker.example:6969/announce", "1",
                                    "f8bc6f97a845a38e6733e7338e56c57221790797", "42000"};
        const QString singleStatus = "2 pieces of 32768 bytes\nCreated by: mktorrent 1.1\nComment: Made for the reader tests";
        const QStringList multi = {"album", "http://127.0.0.1:6969/announce", "3",
                                   "b13e8c8cc4d2f0ebab69ba8a5f63bddf160126cd", "70026"};
        const QString multiStatus =
            "5 pieces of 16384 bytes\nCreated by: Transmission/3.00 (bb6b5a062e)\nComment: Multi-file fixture";
        // The literal is split after \x9C because the b and e that follow are hex digits and would
        // be read as part of the escape. The empty second value is a torrent without an announce
        // address.
        const QStringList unicode = {QString::fromUtf8("\xC3\x9C" "berblick \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC.txt"),
                                     "", "1", "82d8694ddcbd119e0aabc981522d8d60258831e4", "100"};
        for (const char* button : {"Command1", "Command2"}) {
            QTest::addRow("%s single-file", button) << button << "single.torrent" << single << singleStatus;
            QTest::addRow("%s multi-file", button) << button << "multi.torrent" << multi << multiStatus;
            QTest::addRow("%s non-ASCII name", button) << button << "unicode.torrent" << unicode
                                                       << "1 pieces of 32768 bytes\nCreated by: mktorrent 1.1";
        }
    }
    void showsTheValuesOfValidTorrents() {
        QFETCH(QString, button);
        QFETCH(QString, file);
        QFETCH(QStringList, values);
        QFETCH(QString, status);
        useRegistry(realRegistry_);
        Form1 form;
        const QString path = kData + "/" + file;
        box(form, "Text6")->setText(path);
        // The first box is the Status number, 0 after a successful load, and the second is the
        // StatusText, which begins with the path.
        const QList<Box> expected = {{"torprobe", "0"}, {"torprobe", "Loaded \"" + path + "\"\n" + status}};
        QCOMPARE(click(form, button), expected);
        QCOMPARE(texts(form), values);
        // The handlers only read Text6.
        QCOMPARE(box(form, "Text6")->text(), path);
    }

    void rejectedPathShowsTheLaterValuesAndTheLastError_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("description");
        // Only the path is made here; the test writes the file itself for each row.
        const QString garbage = dir_.filePath("garbage.torrent");
        const QString invalid =
            "\"" + garbage + "\" is not a valid torrent: the data is not bencoded: not the start of a value at byte 0";
        for (const char* button : {"Command1", "Command2"}) {
            QTest::addRow("%s missing file", button) << button << "e:\\1.torrent" << "2"
                                                     << "Cannot read \"e:\\1.torrent\": No such file or directory";
            QTest::addRow("%s not a torrent", button) << button << garbage << "3" << invalid;
        }
    }
    void rejectedPathShowsTheLaterValuesAndTheLastError() {
        QFETCH(QString, button);
        QFETCH(QString, path);
        QFETCH(QString, status);
        QFETCH(QString, description);
        QFile garbage(dir_.filePath("garbage.torrent"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("<html>not a torrent</html>");
        // Closing writes the buffered bytes out before the component reads the file.
        garbage.close();
        useRegistry(realRegistry_);
        Form1 form;
        // A valid torrent fills the boxes first, so the empty values at the end must come from the
        // second click and not from a box left untouched.
        box(form, "Text6")->setText(kData + "/multi.torrent");
        click(form, button);
        QCOMPARE(texts(form).at(0), QString("album"));

        box(form, "Text6")->setText(path);
        // After a failed load the Status and StatusText calls still succeed, so their boxes come
        // first. The error box then repeats the description under the component's own source.
        const QList<Box> expected = {
            {"torprobe", status}, {"torprobe", description}, {"TorrentReader.TorrentReader", description}};
        QCOMPARE(click(form, button), expected);
        // The getters succeed with empty texts and 0 here, so the old values are overwritten. With
        // no object at all the boxes would have kept them.
        QCOMPARE(texts(form), (QStringList{"", "", "0", "", ""}));
    }

    void everyClickMakesAndReleasesItsOwnObject_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QStringList>("loading");
        // The loading column holds the calls expected ahead of the getters: one for Command1, two
        // for Command2.
        QTest::newRow("Command1") << "Command1" << QStringList{"Load e:\\1.torrent"};
        QTest::newRow("Command2") << "Command2" << QStringList{"Open e:\\1.torrent", "Parse"};
    }
    void everyClickMakesAndReleasesItsOwnObject() {
        QFETCH(QString, button);
        QFETCH(QStringList, loading);
        useRegistry(spyRegistry_);
        qputenv("TORPROBE_SPY_LOG", spyLog_.toLocal8Bit());
        Form1 form;
        click(form, button);
        // The second click must create object #2, and only after #1 has been released.
        click(form, button);
        QStringList expected;
        for (const QString id : {"#1", "#2"}) {
            expected << "create " + id;
            for (const QString& step : loading) expected << id + " " + step;
            // StatusText is left out because the box with the Status number comes between the two
            // calls.
            for (const char* member : {"Name", "Announce", "FileCount", "InfoHash", "TotalSize", "Status"})
                expected << id + " " + member;
            // The spy's Status is 90 plus the object's number, so "#2" gives 92. The release comes
            // last because the reader lives until the handler returns.
            expected << "box torprobe: " + QString::number(90 + id.mid(1).toInt()) << id + " StatusText"
                     << "box torprobe: StatusText " + id << "release " + id;
        }
        QCOMPARE(spyLog(), expected);
        // The texts are those of the second object; its file count is 42, where the first gave 41.
        QCOMPARE(texts(form), (QStringList{"Name #2", "Announce #2", "42", "InfoHash #2", "TotalSize #2"}));
    }

    void failingStatementsAreSkippedAndTheLastErrorIsShown_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<Box>>("boxes");
        const QStringList allSet = {"Name #1", "Announce #1", "41", "InfoHash #1", "TotalSize #1"};
        // Only loading fails, yet every value is still read and shown. The error box comes last
        // and has the spy's source as its caption.
        QTest::newRow("Command1 load fails") << "Command1" << "Load" << allSet
            << QList<Box>{{"torprobe", "91"}, {"torprobe", "StatusText #1"}, {"Spy #1", "Load failed"}};
        // Both steps fail, and only the later error is remembered.
        QTest::newRow("Command2 both steps fail") << "Command2" << "Open,Parse" << allSet
            << QList<Box>{{"torprobe", "91"}, {"torprobe", "StatusText #1"}, {"Spy #1", "Parse failed"}};
        // Text2 and Text3 keep their initial text because Announce and FileCount fail. The failing
        // Status shows no number, and its error is the last one since StatusText succeeds.
        QTest::newRow("Command1 values fail") << "Command1" << "Load,Announce,FileCount,Status"
            << QStringList{"Name #1", "Text1", "Text1", "InfoHash #1", "TotalSize #1"}
            << QList<Box>{{"torprobe", "StatusText #1"}, {"Spy #1", "Status failed"}};
        // No value arrives, so the boxes stay as they were and only the error of the final
        // statement, StatusText, is shown.
        QTest::newRow("Command2 every member fails") << "Command2"
            << "Open,Parse,Name,Announce,FileCount,InfoHash,TotalSize,Status,StatusText" << kInitial
            << QList<Box>{{"Spy #1", "StatusText failed"}};
    }
    void failingStatementsAreSkippedAndTheLastErrorIsShown() {
        QFETCH(QString, button);
        QFETCH(QString, failing);
        QFETCH(QStringList, texts);
        QFETCH(QList<Box>, boxes);
        useRegistry(spyRegistry_);
        qputenv("TORPROBE_SPY_LOG", spyLog_.toLocal8Bit());
        // The spy takes the failing members as a comma-separated list of names.
        qputenv("TORPROBE_SPY_FAIL", failing.toLatin1());
        Form1 form;
        QCOMPARE(click(form, button), boxes);
        // The class name is needed because the fetched variable texts hides the function.
        QCOMPARE(Form1Test::texts(form), texts);
        // The error is forgotten at the end of the click: a clean click shows no error box.
        qunsetenv("TORPROBE_SPY_FAIL");
        // The two boxes are Status and StatusText; an error left over from the first click would
        // add a third.
        QCOMPARE(click(form, button).size(), 2);
    }
};

// This creates the application object the widgets need and then runs the slots above.
QTEST_MAIN(Form1Test)
#include "form1_test.moc"
