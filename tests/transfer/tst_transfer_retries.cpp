// Trying again, against a scripted server whose request log shows what each try asked for, and
// what the log says of each try.
#include "support/Files.h"
#include "support/ScriptedServer.h"
#include "transfer/HttpTransfer.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using freshgate::FailureKind;
using freshgate::HttpTransfer;
using freshgate::Result;
using freshgate::test::patternBytes;
using freshgate::test::ScriptedResponse;
using freshgate::test::ScriptedServer;
using Headers = QList<std::pair<QByteArray, QByteArray>>;

Q_DECLARE_METATYPE(FailureKind)
Q_DECLARE_METATYPE(Headers)
Q_DECLARE_METATYPE(ScriptedResponse)

namespace {

// The lines of freshgate.transfer, every level, for as long as it lives.
class TransferLog {
public:
    TransferLog()
    {
        s_lines = &m_lines;
        QLoggingCategory::setFilterRules(QStringLiteral("freshgate.transfer.info=true"));
        m_previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &context, const QString &message) {
                if (qstrcmp(context.category, "freshgate.transfer") == 0) {
                    s_lines->append(message);
                }
            });
    }
    ~TransferLog()
    {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
        s_lines = nullptr;
    }
    TransferLog(const TransferLog &) = delete;
    TransferLog &operator=(const TransferLog &) = delete;

    [[nodiscard]] const QStringList &lines() const { return m_lines; }

private:
    static inline QStringList *s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};

ScriptedResponse withHeaders(ScriptedResponse response,
                             QList<std::pair<QByteArray, QByteArray>> headers)
{
    response.headers = std::move(headers);
    return response;
}

// Announces the whole body, sends the first `cut` bytes of it, then nothing, and keeps the
// connection open: the try times out with those bytes kept. (A connection closed mid-body can
// make Qt send the same GET again by itself, which would take an answer meant for a later try.)
ScriptedResponse cutShort(const QByteArray &body, qint64 cut, Headers headers)
{
    ScriptedResponse r = withHeaders(ScriptedResponse::ok(body.left(cut)), std::move(headers));
    r.contentLength = body.size();
    return r;
}

// A 206 with body's bytes from `from` on, labelled with contentRange, to a request for exactly
// those bytes.
ScriptedResponse part(const QByteArray &body, qint64 from, const QByteArray &contentRange,
                      Headers headers)
{
    ScriptedResponse r =
        withHeaders(ScriptedResponse::withStatus(206, body.mid(from)), std::move(headers));
    r.headers.append({"Content-Range", contentRange});
    r.forRange = "bytes=" + QByteArray::number(from) + '-';
    return r;
}

QByteArray rangeOf(qint64 from, qint64 size)
{
    return "bytes " + QByteArray::number(from) + '-' + QByteArray::number(size - 1) + '/' +
           QByteArray::number(size);
}

} // namespace

class TestTransferRetries : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_server = std::make_unique<ScriptedServer>();
        m_dir = std::make_unique<QTemporaryDir>();
        m_target = m_dir->filePath(QStringLiteral("ov4data.cab"));
    }

    void cleanup() { m_server.reset(); }

    // A drop mid-body is continued from the byte where it broke off, and the file is whole.
    void dropThenTheRest()
    {
        const QByteArray body = patternBytes(qsizetype{300} * 1000);
        const qint64 cut = qint64{120} * 1000;
        const QList<std::pair<QByteArray, QByteArray>> resumable = {{"ETag", "\"v7\""},
                                                                    {"Accept-Ranges", "bytes"}};
        expectDrop(withHeaders(ScriptedResponse::dropAfter(body, cut), resumable));
        ScriptedResponse rest = withHeaders(ScriptedResponse::ok(body.mid(cut)), resumable);
        rest.status = 206;
        rest.forRange = "bytes=" + QByteArray::number(cut) + '-';
        rest.headers.append({"Content-Range", "bytes " + QByteArray::number(cut) + '-' +
                                                  QByteArray::number(body.size() - 1) + '/' +
                                                  QByteArray::number(body.size())});
        m_server->expect("GET", "/item", rest);

        const Result<qint64> got = fetch(3);
        QVERIFY2(got.ok(), qPrintable(got.message()));
        QCOMPARE(*got, body.size());
        QCOMPARE(readTarget(), body);
        const QList<ScriptedServer::Request> requests = m_server->requests();
        QCOMPARE(requests.first().header("Range"), QByteArray());
        QCOMPARE(requests.last().header("Range"), "bytes=" + QByteArray::number(cut) + '-');
        QCOMPARE(requests.last().header("If-Range"), QByteArray("\"v7\""));
    }

    // A whole answer to a request for the rest (the file changed meanwhile) starts over.
    void changedMeanwhileStartsOver()
    {
        const QByteArray old = patternBytes(qsizetype{200} * 1000);
        const QByteArray changed = patternBytes(qsizetype{250} * 1000).toUpper();
        expectDrop(withHeaders(
            ScriptedResponse::dropAfter(old, qint64{50} * 1000),
            {{"Last-Modified", "Tue, 08 Dec 2026 10:00:00 GMT"}, {"Accept-Ranges", "bytes"}}));
        ScriptedResponse whole = ScriptedResponse::ok(changed);
        whole.forRange = QByteArray("bytes=50000-");
        m_server->expect("GET", "/item", whole);
        const Result<qint64> got = fetch(3);
        QVERIFY2(got.ok(), qPrintable(got.message()));
        QCOMPARE(readTarget(), changed);
        QCOMPARE(m_server->requests().last().header("If-Range"),
                 QByteArray("Tue, 08 Dec 2026 10:00:00 GMT"));
    }

    void partOfAnotherVersion_data()
    {
        QTest::addColumn<Headers>("first");
        QTest::addColumn<Headers>("partHeaders");
        QTest::addColumn<QByteArray>("partRange");
        QTest::addColumn<QByteArray>("ifRange");
        const Headers v1 = {{"ETag", "\"v1\""}, {"Accept-Ranges", "bytes"}};
        const QByteArray newRange = rangeOf(kCut, kNewSize);
        QTest::newRow("another ETag")
            << v1 << Headers{{"ETag", "\"v2\""}} << newRange << QByteArray("\"v1\"");
        QTest::newRow("no validator") << v1 << Headers{} << newRange << QByteArray("\"v1\"");
        QTest::newRow("the same ETag, another length")
            << v1 << Headers{{"ETag", "\"v1\""}} << newRange << QByteArray("\"v1\"");
        QTest::newRow("the same ETag, from another byte")
            << v1 << Headers{{"ETag", "\"v1\""}} << rangeOf(kCut - 100, kOldSize)
            << QByteArray("\"v1\"");
        const QByteArray monday = "Mon, 07 Dec 2026 10:00:00 GMT";
        QTest::newRow("another Last-Modified")
            << Headers{{"Last-Modified", monday}, {"Accept-Ranges", "bytes"}}
            << Headers{{"Last-Modified", "Tue, 08 Dec 2026 10:00:00 GMT"}} << newRange << monday;
    }

    // The archive changed between a try that broke off and its resume, and the server sent a
    // part anyway (it ignored If-Range): a part that does not carry the validator sent, or does
    // not continue the same length from the same byte, is dropped, and the file is fetched
    // whole at once, never spliced from two versions.
    void partOfAnotherVersion()
    {
        QFETCH(Headers, first);
        QFETCH(Headers, partHeaders);
        QFETCH(QByteArray, partRange);
        QFETCH(QByteArray, ifRange);
        const QByteArray old = patternBytes(kOldSize);
        const QByteArray changed = patternBytes(kNewSize).toUpper();
        m_server->expect("GET", "/item", cutShort(old, kCut, first));
        m_server->expect("GET", "/item", part(changed, kCut, partRange, partHeaders));
        m_server->expect("GET", "/item", ScriptedResponse::ok(changed));

        const Result<qint64> got = fetch(3, 1);
        QVERIFY2(got.ok(), qPrintable(got.message()));
        QCOMPARE(readTarget(), changed);
        const QList<ScriptedServer::Request> requests = m_server->requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests.at(1).header("Range"), "bytes=" + QByteArray::number(kCut) + '-');
        QCOMPARE(requests.at(1).header("If-Range"), ifRange);
        QCOMPARE(requests.at(2).header("Range"), QByteArray());
        QCOMPARE(requests.at(2).header("If-Range"), QByteArray());
    }

    // A weak ETag may name two different byte sequences: nothing is continued under it.
    void weakETagFetchesWhole()
    {
        const QByteArray body = patternBytes(kOldSize);
        const Headers weak = {{"ETag", "W/\"v1\""}, {"Accept-Ranges", "bytes"}};
        m_server->expect("GET", "/item", cutShort(body, kCut, weak));
        m_server->expect("GET", "/item", withHeaders(ScriptedResponse::ok(body), weak));

        const Result<qint64> got = fetch(3, 1);
        QVERIFY2(got.ok(), qPrintable(got.message()));
        QCOMPARE(readTarget(), body);
        QCOMPARE(m_server->requests().size(), 2);
        QCOMPARE(m_server->requests().at(1).header("Range"), QByteArray());
        QCOMPARE(m_server->requests().at(1).header("If-Range"), QByteArray());
    }

    void triedAgain_data()
    {
        QTest::addColumn<ScriptedResponse>("first");
        QTest::addColumn<int>("timeoutSeconds");
        QTest::addColumn<int>("atLeastMs");
        QTest::newRow("503, then 200") << ScriptedResponse::withStatus(503, "busy") << 10 << 15;
        QTest::newRow("503 with Retry-After: 1")
            << withHeaders(ScriptedResponse::withStatus(503), {{"Retry-After", "1"}}) << 10 << 950;
        QTest::newRow("429, then 200") << ScriptedResponse::withStatus(429) << 10 << 15;
        QTest::newRow("a stall past the time-out, then 200")
            << ScriptedResponse::stall() << 1 << 950;
    }

    void triedAgain()
    {
        QFETCH(ScriptedResponse, first);
        QFETCH(int, timeoutSeconds);
        QFETCH(int, atLeastMs);
        const QByteArray body = patternBytes(qsizetype{100} * 1000);
        m_server->expect("GET", "/item", first);
        m_server->expect("GET", "/item", ScriptedResponse::ok(body));
        QElapsedTimer clock;
        clock.start();
        const Result<qint64> got = fetch(3, timeoutSeconds);
        QVERIFY2(got.ok(), qPrintable(got.message()));
        QVERIFY2(clock.elapsed() >= atLeastMs, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(readTarget(), body);
        QCOMPARE(m_server->requests().size(), 2);
        QCOMPARE(m_server->requests().at(1).header("Range"), QByteArray());
    }

    // A Retry-After given as an HTTP date is waited out, not the short back-off.
    void retryAfterDate()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime when = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch() + 2, Qt::UTC);
        const QByteArray date =
            QLocale::c().toString(when, u"ddd, dd MMM yyyy HH:mm:ss 'GMT'").toLatin1();
        m_server->expect("GET", "/item",
                         withHeaders(ScriptedResponse::withStatus(503), {{"Retry-After", date}}));
        m_server->expect("GET", "/item", ScriptedResponse::ok("whole"));
        HttpTransfer transfer;
        transfer.setRetries(3, 20);
        QList<QDateTime> sent;
        connect(&transfer, &HttpTransfer::stateChanged, this, [&](int state) {
            if (state == HttpTransfer::RequestSent) {
                sent << QDateTime::currentDateTimeUtc();
            }
        });
        const Result<qint64> got =
            transfer.getBinaryData(m_server->url(QStringLiteral("/item")), m_target);
        QVERIFY2(got.ok(), qPrintable(got.message()));
        QCOMPARE(sent.size(), 2);
        QVERIFY2(sent.at(1) >= when,
                 qPrintable(date + " " + sent.at(1).toString(Qt::ISODateWithMs)));
    }

    void logLines_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<bool>("serverUp");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("fetched") << ScriptedResponse::ok("12345") << true << "-> 200"
                                 << "5 bytes" << QString();
        QTest::newRow("not found") << ScriptedResponse::withStatus(404, "gone") << true << "-> 404"
                                   << "0 bytes"
                                   << "HTTP status 404";
        ScriptedResponse drop = ScriptedResponse::dropAfter(patternBytes(100), 40);
        drop.forRange = QByteArray(); // every try gets it, Qt's own repeats included
        QTest::newRow("dropped, twice") << drop << true << "-> 200"
                                        << "of 100 bytes"
                                        << "closed";
        QTest::newRow("no server") << ScriptedResponse() << false << "-> no HTTP status"
                                   << "0 bytes"
                                   << "refused";
    }

    // Every line of the transfer log names the URL, the status and the bytes, with the URL's
    // user, password and query masked; so does a failure's technical line.
    void logLines()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(bool, serverUp);
        QFETCH(QString, status);
        QFETCH(QString, bytes);
        QFETCH(QString, reason);
        quint16 port = m_server->port();
        if (serverUp) {
            m_server->expect("GET", "/item?token=s3cret", answer);
        } else {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            port = closed.serverPort();
        }
        const QString url = QStringLiteral("http://user:hunter2@127.0.0.1:%1/item?token=s3cret");
        const QString shown = QStringLiteral("GET http://***@127.0.0.1:%1/item?***").arg(port);

        HttpTransfer transfer;
        transfer.setRetries(2, 0);
        Result<qint64> got = 0;
        QStringList lines;
        {
            const TransferLog log;
            got = transfer.getBinaryData(url.arg(port), m_target);
            lines = log.lines();
        }
        QVERIFY(!lines.isEmpty());
        for (const QString &line : lines) {
            QVERIFY2(line.startsWith(shown + u' ' + status + u','), qPrintable(line));
            QVERIFY2(line.contains(bytes), qPrintable(line));
            QVERIFY2(!line.contains(QLatin1String("hunter2")) &&
                         !line.contains(QLatin1String("s3cret")) &&
                         !line.contains(QLatin1String("user")),
                     qPrintable(line));
        }
        QCOMPARE(got.ok(), reason.isEmpty());
        if (!got) {
            QVERIFY2(got.message().startsWith(shown + QStringLiteral(": ")),
                     qPrintable(got.message()));
            QVERIFY2(got.message().contains(reason, Qt::CaseInsensitive),
                     qPrintable(got.message()));
            QVERIFY(!got.message().contains(QLatin1String("hunter2")));
        }
    }

    void neverTriedAgain_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<FailureKind>("kind");
        QTest::newRow("404") << ScriptedResponse::withStatus(404) << FailureKind::HttpStatus;
        QTest::newRow("403") << ScriptedResponse::withStatus(403) << FailureKind::HttpStatus;
        QTest::newRow("over the limit")
            << ScriptedResponse::ok(patternBytes(5000)) << FailureKind::TooLarge;
    }

    // What another try cannot change costs one request only.
    void neverTriedAgain()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(FailureKind, kind);
        m_server->expect("GET", "/item", answer);
        HttpTransfer transfer;
        transfer.setRetries(3, 50);
        const Result<qint64> got =
            transfer.getBinaryData(m_server->url(QStringLiteral("/item")), m_target, 4000);
        QVERIFY(!got.ok());
        QCOMPARE(got.kind(), kind);
        QCOMPARE(m_server->requests().size(), 1);
        QVERIFY(!QFile::exists(m_target));
    }

    // The last try's failure is the one reported, after every try was made.
    void everyTryFails()
    {
        for (int i = 0; i < 3; ++i) {
            m_server->expect("GET", "/item", ScriptedResponse::withStatus(502));
        }
        QList<std::pair<int, int>> announced;
        HttpTransfer transfer;
        transfer.setRetries(3, 20);
        connect(&transfer, &HttpTransfer::retrying, this, [&](int next, int tries) {
            announced.append({next, tries});
        });
        const Result<qint64> got =
            transfer.getBinaryData(m_server->url(QStringLiteral("/item")), m_target);
        QVERIFY(!got.ok());
        QCOMPARE(got.failure().httpStatus, 502);
        QCOMPARE(announced, (QList<std::pair<int, int>>{{2, 3}, {3, 3}}));
        QCOMPARE(m_server->requests().size(), 3);
    }

    // Closing the window during the pause between two tries ends the wait at once.
    void cancelDuringThePause()
    {
        m_server->expect("GET", "/item",
                         withHeaders(ScriptedResponse::withStatus(503), {{"Retry-After", "20"}}));
        HttpTransfer transfer;
        transfer.setRetries(3, 1000);
        connect(&transfer, &HttpTransfer::retrying, this,
                [&] { QTimer::singleShot(200, &transfer, &HttpTransfer::cancel); });
        QElapsedTimer clock;
        clock.start();
        const Result<qint64> got =
            transfer.getBinaryData(m_server->url(QStringLiteral("/item")), m_target);
        QCOMPARE(got.kind(), FailureKind::Cancelled);
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(m_server->requests().size(), 1);
        QVERIFY(!transfer.isBusy());
    }

private:
    static constexpr qsizetype kOldSize = qsizetype{200} * 1000;
    static constexpr qsizetype kNewSize = qsizetype{250} * 1000;
    static constexpr qint64 kCut = qint64{50} * 1000;

    // An answer cut off mid-body, to every request for the whole file: Qt 6.4 now and then
    // sends a GET once more by itself after an answer that ended by closing the connection, so
    // the server answers by what is asked rather than by the order of requests.
    void expectDrop(ScriptedResponse drop)
    {
        drop.forRange = QByteArray();
        m_server->expect("GET", "/item", drop);
    }

    Result<qint64> fetch(int tries, int timeoutSeconds = 10)
    {
        HttpTransfer transfer;
        transfer.setRequestTimeout(timeoutSeconds);
        transfer.setRetries(tries, 20);
        return transfer.getBinaryData(m_server->url(QStringLiteral("/item")), m_target);
    }

    QByteArray readTarget() const { return freshgate::test::readFile(m_target); }

    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_target;
};

QTEST_GUILESS_MAIN(TestTransferRetries)
#include "tst_transfer_retries.moc"
