/*
 * Holds the tool's translated messages in one constant table and looks them up by language code.
 * Each row fills qm_cli_catalog by position, so the texts must follow the order of the struct's
 * fields: two swapped strings still compile and show the wrong message. A field added to the
 * struct without a text in each row would be a null pointer there. The returned pointers lead into
 * the table itself, stay valid for the whole run and must not be freed.
 */
#include "cli/catalog.h"

#include <cstring>

namespace {

// Order: en, de, fr, es, it, pt-PT, nl, pl, sv. French and Italian apostrophes are U+2019.
const qm_cli_catalog catalogs[] = {
    {"en", "Usage", "Capability unavailable", "Invalid command or option",
     "Observation or output I/O failure", "Interface not found in current observation",
     "Invalid observation", "Deadline exceeded", "Interrupted", "Status", "Interfaces", "Download",
     "Destination already exists or is in use", "Integrity check failed"},
    {"de", "Aufruf", "Funktion nicht verfügbar", "Ungültiger Befehl oder Option",
     "Beobachtungs- oder Ausgabefehler", "Schnittstelle in aktueller Beobachtung nicht gefunden",
     "Ungültige Beobachtung", "Zeitlimit überschritten", "Unterbrochen", "Status",
     "Schnittstellen", "Download", "Ziel existiert bereits oder wird verwendet",
     "Integritätsprüfung fehlgeschlagen"},
    {"fr", "Utilisation", "Fonction indisponible", "Commande ou option non valide",
     "Erreur d\u2019observation ou de sortie", "Interface absente de l\u2019observation actuelle",
     "Observation non valide", "Délai dépassé", "Interrompu", "État", "Interfaces",
     "Téléchargement", "La destination existe déjà ou est utilisée",
     "Échec de la vérification d\u2019intégrité"},
    {"es", "Uso", "Función no disponible", "Comando u opción no válido",
     "Error de observación o salida", "Interfaz ausente de la observación actual",
     "Observación no válida", "Tiempo agotado", "Interrumpido", "Estado", "Interfaces", "Descarga",
     "El destino ya existe o está en uso", "Falló la comprobación de integridad"},
    {"it", "Uso", "Funzione non disponibile", "Comando o opzione non valido",
     "Errore di osservazione o uscita", "Interfaccia assente nell\u2019osservazione corrente",
     "Osservazione non valida", "Tempo scaduto", "Interrotto", "Stato", "Interfacce", "Download",
     "La destinazione esiste già o è in uso",
     "Verifica di integrità non riuscita"},
    {"pt-PT", "Utilização", "Função indisponível", "Comando ou opção inválido",
     "Erro de observação ou saída", "Interface ausente da observação atual",
     "Observação inválida", "Prazo excedido", "Interrompido", "Estado", "Interfaces",
     "Transferência", "O destino já existe ou está em uso",
     "Falha na verificação de integridade"},
    {"nl", "Gebruik", "Functie niet beschikbaar", "Ongeldige opdracht of optie",
     "Observatie- of uitvoerfout", "Interface ontbreekt in huidige observatie",
     "Ongeldige observatie", "Tijdslimiet overschreden", "Onderbroken", "Status", "Interfaces",
     "Download", "Bestemming bestaat al of is in gebruik", "Integriteitscontrole mislukt"},
    {"pl", "Użycie", "Funkcja niedostępna", "Nieprawidłowe polecenie lub opcja",
     "Błąd obserwacji lub wyjścia", "Brak interfejsu w bieżącej obserwacji",
     "Nieprawidłowa obserwacja", "Przekroczono limit czasu", "Przerwano", "Stan", "Interfejsy",
     "Pobieranie", "Miejsce docelowe już istnieje lub jest w użyciu",
     "Kontrola integralności nie powiodła się"},
    {"sv", "Användning", "Funktion otillgänglig", "Ogiltigt kommando eller alternativ",
     "Observations- eller utdatafel", "Gränssnitt saknas i aktuell observation",
     "Ogiltig observation", "Tidsgräns överskriden", "Avbruten", "Status", "Gränssnitt",
     "Nedladdning", "Målet finns redan eller används", "Integritetskontrollen misslyckades"},
};

}  // namespace

// Walks the rows in order and returns the first match. "pt-PT" finds the Portuguese row, while
// "pt" and "pt-pt" match none.
const qm_cli_catalog* qm_catalog_find(const char* code) {
  // strcmp must not be given a null pointer, so a missing code is treated like an unknown one.
  if (!code) return nullptr;
  // Taken by reference: the address returned must be that of the table row, not of a loop copy
  // that ends with the iteration.
  for (const auto& c : catalogs)
    if (strcmp(c.code, code) == 0) return &c;
  // No fallback to English here, so the caller can tell an unknown code from a known one and
  // decide what to do.
  return nullptr;
}

// Relies on English being the first row; reordering the table would silently change the default
// language.
const qm_cli_catalog* qm_catalog_english(void) { return &catalogs[0]; }
