// hexsend: sends an Intel HEX file to a device drive in chunks of at most 2000 records, each one
// copied there by the command interpreter and deleted again before the next.
#include "chunking.hpp"
#include "destination.hpp"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace
{

constexpr int status_sent = 0;
constexpr int status_cannot_open = -1;
constexpr int status_failed = 1;
constexpr int status_usage = 2;

constexpr char usage_line[] = "Usage : hexsend fichier_hex destination";

void print_help()
{
    std::puts(usage_line);
    std::puts("");
    std::puts("Envoie fichier_hex a la destination par morceaux de 2000 enregistrements au plus.");
    std::puts(
        "Chaque morceau est ecrit dans fic1.hex (dossier courant), copie vers la destination");
    std::puts("suivie de fic1.hex, puis efface la-bas, jusqu'a l'enregistrement de fin.");
    std::puts("La destination est un prefixe : un dossier s'ecrit avec son separateur final.");
    std::puts("");
    std::puts("Exemples : hexsend prog.hex /media/carte/    hexsend prog.hex E:\\");
    std::puts("Statut : 0 envoye, 1 echec du transfert, 2 usage, 255 (-1) source illisible.");
}

// The source may be one of the files a run writes over or deletes, under another name or through a
// link: the chunk file, which the first chunk would empty before a record is read, or the staged
// copy, which the run deletes at the destination.
bool is_overwritten_by_run(const char* name, std::string_view prefix)
{
    std::error_code error;
    return std::filesystem::equivalent(name, chunk_file_name, error) ||
           std::filesystem::equivalent(name, staged_copy_path(prefix), error);
}

// Opens the source for reading; a folder is a source that can't be opened.
std::FILE* open_source(const char* name)
{
    std::error_code error;
    if (std::filesystem::is_directory(name, error))
        return nullptr;
    return std::fopen(name, "r");
}

int fail(const char* message)
{
    std::puts(message);
    return status_failed;
}

// Clears a staged copy left by an earlier run, then writes, sends and removes one chunk after the
// other until the end record is through or the transfer fails; returns the exit status of the run.
// Nothing runs after a command that the user interrupted.
int send_chunks(source_stream& source, std::string_view prefix, const char* name)
{
    constexpr char interrupted[] = "Transfert interrompu";
    constexpr char send_failed[] = "Echec de l'envoi, transfert interrompu";
    if (staged_copy_exists(prefix) && remove_staged_copy(prefix) == command_status::interrupted)
        return fail(interrupted);
    for (;;) {
        const chunk_result chunk = fill_chunk(source);
        if (chunk == chunk_result::write_failed)
            return fail("Impossible d'ecrire le fichier fic1.hex");
        const command_status sent = send_chunk(prefix);
        if (sent == command_status::interrupted)
            return fail(send_failed);
        if (remove_staged_copy(prefix) == command_status::interrupted)
            return fail(interrupted);
        if (sent == command_status::failure)
            return fail(send_failed);
        if (chunk == chunk_result::end_record)
            return status_sent;
        if (chunk == chunk_result::source_exhausted) {
            std::printf("Pas d'enregistrement de fin dans %s, transfert incomplet\n", name);
            return status_failed;
        }
    }
}

int transfer(const char* name, const char* prefix)
{
    if (!prefix_allowed(prefix)) {
        std::printf("Destination invalide : %s\n", prefix);
        return status_usage;
    }
    source_stream source;
    source.file = open_source(name);
    if (source.file == nullptr) {
        std::printf("Impossible d'ouvrir le fichier %s\n", name);
        return status_cannot_open;
    }
    if (is_overwritten_by_run(name, prefix)) {
        std::fclose(source.file);
        return fail("Le fichier source ne peut pas etre fic1.hex");
    }
    std::printf("Ouverture de %s reussie\n", name);
    const int status = send_chunks(source, prefix, name);
    std::fclose(source.file);
    if (status == status_sent)
        std::putchar('\n');
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view only = argc == 2 ? argv[1] : "";
    if (only == "--help" || only == "-h") {
        print_help();
        return status_sent;
    }
    if (only == "--version") {
        std::puts("hexsend " HEXSEND_VERSION);
        return status_sent;
    }
    if (argc < 3) {
        std::puts(usage_line);
        return status_usage;
    }
    return transfer(argv[1], argv[2]);
}
