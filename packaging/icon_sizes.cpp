// Writes the program's icon at one square size for the desktop's hicolor icon theme:
//   quorvel_icon_sizes SOURCE.png SIZE OUTPUT.png

#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOURCE.png SIZE OUTPUT.png\n", argv[0]);
        return 2;
    }
    const int size = std::atoi(argv[2]);
    const QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull() || size <= 0 || size > 1024) {
        std::fprintf(stderr, "%s: cannot make a %s px icon of %s\n", argv[0], argv[2], argv[1]);
        return 1;
    }
    const QImage icon = source.convertToFormat(QImage::Format_ARGB32)
                            .scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (icon.width() != size || icon.height() != size) {
        std::fprintf(stderr, "%s: %s is not square\n", argv[0], argv[1]);
        return 1;
    }
    return icon.save(QString::fromLocal8Bit(argv[3]), "PNG") ? 0 : 1;
}
