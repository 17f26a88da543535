// Row rules of the CSV map reader that are clumsy to reach through the program: references and
// masks one by one, the reader's codes with what stays in the list, the line and field limits,
// and the ordered insertion of units and channels against a plain walk of the lists.
#include "tabulon/convert_csv.h"
#include "tests/support/process_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<unit_cfg*> units() {
    std::vector<unit_cfg*> v;
    for (unit_cfg* u = modUnits; u != nullptr; u = u->next)
        v.push_back(u);
    return v;
}

std::vector<chn_cfg*> channels(const unit_cfg* unit) {
    std::vector<chn_cfg*> v;
    for (chn_cfg* c = unit->channels; c != nullptr; c = c->next)
        v.push_back(c);
    return v;
}

// The list invariants: prev mirrors next, and chn_count matches the channels.
void expect_links() {
    unit_cfg* prev_unit = nullptr;
    for (unit_cfg* u = modUnits; u != nullptr; prev_unit = u, u = u->next) {
        EXPECT_EQ(u->prev, prev_unit);
        chn_cfg* prev_chn = nullptr;
        int count = 0;
        for (chn_cfg* c = u->channels; c != nullptr; prev_chn = c, c = c->next, ++count)
            EXPECT_EQ(c->prev, prev_chn);
        EXPECT_EQ(u->chn_count, count);
    }
}

class ConvertCsv : public ::testing::Test {
protected:
    void SetUp() override {
        release_csv_units();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { release_csv_units(); }

    std::string write_csv(const std::string& content, const std::string& name = "map.csv") {
        std::string path = (dir_ / name).string();
        harness::write_file(path, content);
        return path;
    }

    int read(const std::string& content) { return read_csv_file(write_csv(content).c_str()); }

    harness::TempDir tmp_;
    const fs::path dir_ = tmp_.path();
};

// Every column of the map that fills a channel field reaches it: a row with a text of its own in
// each column (the columns and their fields from the reader's table, which the channel's field
// list makes) gives a unit file with each text in the element or attribute of its field.
TEST_F(ConvertCsv, EveryColumnReachesItsField) {
    std::vector<std::string> columns(static_cast<size_t>(CSV_FIELD_COUNT));
    std::vector<std::pair<std::string, std::string>> want; // (tag, text) in the unit file
    for (int i = 0; i < CSV_FIELD_COUNT; ++i) {
        const CsvFieldInfo& f = csv_fields[static_cast<size_t>(i)];
        std::string& text = columns[static_cast<size_t>(i)];
        text = "c" + std::to_string(i) + "v";
        if (i == CSV_F_UNIT)
            text = "7";
        else if (i == CSV_F_DATA_TYPE)
            text = "16 Bit Unsigned Integer"; // not a bit channel
        else if (f.rule == CsvRule::reference)
            text = "X4c" + std::to_string(i) + "v"; // taken literally after the X: a register
        if (f.size == 0 || f.rule == CsvRule::bit)
            continue;
        // The field of the column: the written row of the channel with the column's offset.
        const char* tag = nullptr;
        auto look = [&](const auto& rows) {
            for (const FieldRow<chn_cfg>& row : rows)
                if (row.offset == f.offset && row.output == FieldOutput::written)
                    tag = tag_names[static_cast<size_t>(row.tag)];
        };
        look(chn_attr_rows);
        look(chn_field_rows);
        ASSERT_NE(tag, nullptr) << "column " << i << " fills no written field";
        want.emplace_back(tag, f.rule == CsvRule::reference ? text.substr(1) : text);
    }
    std::string line;
    for (const std::string& c : columns)
        line += (line.empty() ? "" : ",") + c;
    ASSERT_EQ(read(line + "\n"), CSV_OK);
    const std::string out = (dir_ / "units.xml").string();
    ASSERT_EQ(write_xml_unit_cfg(modUnits, out.c_str()), 0);
    const std::string xml = harness::read_file(out);
    for (const auto& [tag, text] : want) {
        SCOPED_TRACE(tag);
        const bool element =
            xml.find("<" + tag + ">" + text + "</" + tag + ">") != std::string::npos;
        const bool attribute = xml.find(" " + tag + "=\"" + text + "\"") != std::string::npos;
        EXPECT_TRUE(element || attribute) << xml;
    }
}

// A row with eleven fields: unit, reference, data type, object type, instance and bit number.
std::string row(const std::string& unit, const std::string& ref,
                const std::string& type = "16 Bit Unsigned Integer",
                const std::string& bac_type = "ANALOG_INPUT", const std::string& instance = "1",
                const std::string& bit = "0") {
    return "r,0,Name," + unit + "," + ref + "," + type + "," + bac_type + "," + instance +
           ",NO_UNITS,0," + bit + "\n";
}

TEST(ModbusRegType, ClassifiesByFirstCharacter) {
    struct Case {
        const char* reference;
        int table;
    } cases[] = {
        {"00001", 0},  {"12", 1},     {"10001", 1},   {"30001", 2}, {"40001", 3}, {"4", 3},
        {"20001", -1}, {"50001", -1}, {" 40001", -1}, {"-1", -1},   {"", -1},     {"X40001", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(modbus_reg_type(c.reference), c.table) << '"' << c.reference << '"';
    EXPECT_EQ(modbus_reg_type(nullptr), -1);
}

TEST(ModbusType, TableRowsAndTerminator) {
    size_t rows = 0;
    while (modbus_type[rows].description != nullptr)
        ++rows;
    ASSERT_EQ(rows, 11u);
    EXPECT_STREQ(modbus_type[0].description, "Floating Point HI/LO");
    EXPECT_STREQ(modbus_type[10].description, "Bit32 LO/HI");
    EXPECT_STREQ(modbus_type[10].reg_endian, "LITTLE");
}

TEST_F(ConvertCsv, ReferenceNormalisation) {
    struct Case {
        const char* field;
        const char* reg_num; // null: the reading stops with code 5
    } cases[] = {
        {"1", "00001"},      {"123", "00123"},         {"0", "00000"},
        {"9999", "09999"},   {"10000", "10000"},       {"40001", "40001"},
        {"X12", "12"},       {"X40001", "40001"},      {"x12", "00000"},
        {"abc", "00000"},    {"12abc", "00012"},       {" 12", "00012"},
        {"+7", "00007"},     {"-0", "00000"},          {"2", "00002"},
        {"20001", nullptr},  {" 40001", nullptr},      {"X", nullptr},
        {"X2", nullptr},     {"X 1", nullptr},         {"-5", nullptr},
        {"-10000", nullptr}, {"99999999999", nullptr}, {"59999", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("reference \"") + c.field + '"');
        release_csv_units();
        int rc = read(row("1", c.field));
        ASSERT_EQ(rc, c.reg_num ? CSV_OK : CSV_ILLEGAL_REF);
        // Eleven fields: the channel is in its unit even when its reference is refused.
        ASSERT_NE(modUnits, nullptr);
        ASSERT_NE(modUnits->channels, nullptr);
        if (c.reg_num) {
            EXPECT_STREQ(modUnits->channels->reg_num, c.reg_num);
        }
    }
}

TEST_F(ConvertCsv, BitMasks) {
    struct Case {
        const char* bit;
        const char* mask;
    } cases[] = {
        {"0", "1"},  {"3", "8"},  {"15", "32768"}, {"30", "1073741824"}, {"31", "-2147483648"},
        {"32", "0"}, {"-1", "0"}, {"40", "0"},     {"abc", "1"},         {"99999999999", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("bit \"") + c.bit + '"');
        release_csv_units();
        ASSERT_EQ(read(row("1", "40001", "Bit16", "ANALOG_INPUT", "1", c.bit)), CSV_OK);
        ASSERT_NE(modUnits, nullptr);
        ASSERT_NE(modUnits->channels, nullptr);
        EXPECT_STREQ(modUnits->channels->reg_mask, c.mask);
    }
    // Not a bit channel: the bit number is not looked at.
    release_csv_units();
    ASSERT_EQ(read(row("1", "40001", "16 Bit Unsigned Integer", "ANALOG_INPUT", "1", "3")), CSV_OK);
    EXPECT_STREQ(modUnits->channels->reg_mask, "0");
}

TEST_F(ConvertCsv, FieldCountDecidesWhatARowTouches) {
    struct Case {
        const char* line;
        int rc;
        size_t units;
        size_t channels;
    } cases[] = {
        {"a,0,Name\n", CSV_OK, 0, 0},                                         // no unit field
        {"a,0,Name,7\n", CSV_OK, 1, 0},                                       // unit only
        {"a,0,Name,7,40001,Bit16,ANALOG_INPUT,1,NO_UNITS,0\n", CSV_OK, 1, 0}, // ten fields
        {"a,0,Name,7,20001\n", CSV_ILLEGAL_REF, 1, 0},                        // refused, no channel
        {"a,0,Name,7,20001,16 Bit Unsigned Integer,ANALOG_INPUT,1,NO_UNITS,0,0\n", CSV_ILLEGAL_REF,
         1, 1},                // refused after joining
        {"a\n", CSV_OK, 0, 0}, // default 40001 passes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        release_csv_units();
        EXPECT_EQ(read(c.line), c.rc);
        ASSERT_EQ(units().size(), c.units);
        if (c.units) {
            EXPECT_EQ(channels(modUnits).size(), c.channels);
        }
        expect_links();
    }
}

TEST_F(ConvertCsv, ARowNotKeptLeavesNothingToTheNext) {
    // The record of a ten-field row is not kept and is reused by the next row: the next channel
    // must come out byte for byte as it does without the dropped row before it.
    std::string dropped = "a,0,Dropped,7,40001,Bit16,BINARY_OUTPUT,99,PERCENT,Left over\n";
    std::string kept = "b,0,Kept,7,40002,16 Bit Unsigned Integer,ANALOG_INPUT,1,NO_UNITS,0,0\n";
    auto only_channel = [&](const std::string& csv) {
        release_csv_units();
        EXPECT_EQ(read(csv), CSV_OK);
        chn_cfg copy{};
        if (units().size() == 1 && channels(modUnits).size() == 1)
            std::memcpy(&copy, modUnits->channels, sizeof copy);
        copy.prev = copy.next = nullptr;
        return copy;
    };
    chn_cfg alone = only_channel(kept);
    chn_cfg after = only_channel(dropped + kept);
    EXPECT_STREQ(after.name, "Kept");
    EXPECT_EQ(std::memcmp(&alone, &after, sizeof alone), 0);
}

TEST_F(ConvertCsv, OpenFailures) {
    EXPECT_EQ(read_csv_file((dir_ / "missing.csv").c_str()), CSV_NO_FILE);
    EXPECT_EQ(read_csv_file(dir_.c_str()), CSV_OPEN_FAILED); // a directory is no map
    EXPECT_EQ(modUnits, nullptr);
}

TEST_F(ConvertCsv, IllegalReferenceStopsTheReading) {
    std::string csv = row("1", "40001", "16 Bit Unsigned Integer", "ANALOG_INPUT", "1") +
                      row("2", "20001", "16 Bit Unsigned Integer", "ANALOG_INPUT", "2") +
                      row("3", "40001", "16 Bit Unsigned Integer", "ANALOG_INPUT", "3");
    ASSERT_EQ(read(csv), CSV_ILLEGAL_REF);
    auto u = units();
    ASSERT_EQ(u.size(), 2u); // the third row is never read
    EXPECT_STREQ(u[1]->address, "2");
    ASSERT_EQ(channels(u[1]).size(), 1u);
    EXPECT_STREQ(u[1]->channels->reg_num, "20001");
    expect_links();
}

TEST_F(ConvertCsv, LongLinesAndFieldsAreCut) {
    // Field 0 fills the line so that the 1023rd character falls inside field 14; what follows
    // on the same line (a whole row of its own) is dropped, not read as a further row.
    std::string tail = ",0,Name,1,40001,16 Bit Unsigned Integer,ANALOG_INPUT,1,NO_UNITS,0,0,1,2,3,";
    std::string line(CSV_LINE_MAX - tail.size() - 2, 'z');
    line += tail + "45";
    ASSERT_EQ(line.size(), static_cast<size_t>(CSV_LINE_MAX));
    line += "67,0,0\nr,0,Next,9,40001,16 Bit Unsigned Integer,ANALOG_INPUT,2,NO_UNITS,0,0\n";
    ASSERT_EQ(read(line), CSV_OK);
    auto u = units();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_STREQ(u[0]->address, "1");
    EXPECT_STREQ(u[0]->channels->scl_usr_hi, "45");
    EXPECT_STREQ(u[0]->channels->reg_group_en, "0");
    EXPECT_STREQ(u[1]->address, "9"); // the next line is read as it stands

    // A line of 2000 characters and no separator is one field, cut; the line after it is read.
    release_csv_units();
    ASSERT_EQ(read(std::string(2000, 'y') + "\n" + row("4", "40002")), CSV_OK);
    ASSERT_EQ(units().size(), 1u);
    EXPECT_STREQ(modUnits->address, "4");

    // Fields: 63 characters in general, 31 for the 32-byte record fields.
    release_csv_units();
    std::string desc(70, 'd'), bac_units(40, 'u'), ip(40, '1');
    ASSERT_EQ(read("r,0,Name," + ip + "/2,40001,16 Bit Unsigned Integer,ANALOG_INPUT,1," +
                   bac_units + "," + desc + ",0\n"),
              CSV_OK);
    ASSERT_NE(modUnits, nullptr);
    EXPECT_EQ(std::string(modUnits->ip_address), ip.substr(0, 31));
    EXPECT_STREQ(modUnits->type, "MODBUS_TCP");
    EXPECT_EQ(std::string(modUnits->channels->bac_desc), desc.substr(0, 63));
    EXPECT_EQ(std::string(modUnits->channels->bac_units), bac_units.substr(0, 31));
}

TEST_F(ConvertCsv, NulByteEndsTheLineText) {
    std::string line = row("5", "40001");
    line.insert(line.find("ANALOG_INPUT"), std::string("\0", 1));
    ASSERT_EQ(read(line + row("6", "40002")), CSV_OK);
    auto u = units();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_TRUE(channels(u[0]).empty()); // five fields left before the NUL
    EXPECT_EQ(channels(u[1]).size(), 1u);
}

// ---- Ordered insertion against a plain walk of the lists ----

// The walk of the insertion rules over plain vectors, one step per unit and channel.
struct ModelChannel {
    long num;
    long mask;
    std::string instance;
};
struct ModelUnit {
    bool tcp_type;
    std::string ip;
    std::string address;
    long address_num;
    std::vector<ModelChannel> channels;
};

struct UnitChoice {
    const char* field;
    bool tcp;
    const char* ip;
    const char* address;
    long address_num;
};
constexpr UnitChoice unit_choices[] = {
    {"1", false, "", "1", 1},
    {"2", false, "", "2", 2},
    {"02", false, "", "02", 2},
    {"10", false, "", "10", 10},
    {"192.168.0.5/1", true, "192.168.0.5", "1", 1},
    {"192.168.0.10/1", true, "192.168.0.10", "1", 1},
    {"192.168.0.5/3", true, "192.168.0.5", "3", 3},
    {"192.168.0.5/03", true, "192.168.0.5", "03", 3},
    {"/4", true, "", "4", 4},
    {"4", false, "", "4", 4},
};
struct RefChoice {
    const char* field;
    long num;
};
constexpr RefChoice ref_choices[] = {
    {"40001", 40001}, {"40002", 40002}, {"1", 1},         {"X1", 1},
    {"12", 12},       {"X12", 12},      {"30001", 30001}, {"10000", 10000},
};

void model_insert(std::vector<ModelUnit>& model, const UnitChoice& uc, ModelChannel chn) {
    bool has_ip = uc.ip[0] != '\0';
    size_t pos = 0;
    for (; pos < model.size(); ++pos) {
        const ModelUnit& u = model[pos];
        bool unit_has_ip = !u.ip.empty();
        if (unit_has_ip != has_ip)
            continue;
        if (has_ip && u.ip != uc.ip) {
            if (u.ip < uc.ip)
                continue;
            break;
        }
        if (u.address_num < uc.address_num)
            continue;
        break;
    }
    if (pos == model.size() || model[pos].ip != uc.ip || model[pos].address_num != uc.address_num)
        model.insert(model.begin() + static_cast<long>(pos),
                     ModelUnit{uc.tcp, uc.ip, uc.address, uc.address_num, {}});
    auto& list = model[pos].channels;
    size_t at = 0;
    for (; at < list.size(); ++at) {
        if (list[at].num < chn.num)
            continue;
        if (list[at].num > chn.num)
            break;
        if (list[at].mask <= chn.mask)
            continue;
        break;
    }
    list.insert(list.begin() + static_cast<long>(at), chn);
}

void expect_matches_model(const std::vector<ModelUnit>& model) {
    auto u = units();
    ASSERT_EQ(u.size(), model.size());
    for (size_t i = 0; i < u.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        EXPECT_STREQ(u[i]->type, model[i].tcp_type ? "MODBUS_TCP" : "MODBUS");
        EXPECT_EQ(u[i]->ip_address, model[i].ip);
        EXPECT_EQ(u[i]->address, model[i].address);
        auto c = channels(u[i]);
        ASSERT_EQ(c.size(), model[i].channels.size());
        for (size_t j = 0; j < c.size(); ++j)
            ASSERT_EQ(c[j]->instance, model[i].channels[j].instance) << "channel " << j;
    }
    expect_links();
}

// Random rows over few keys, so that equal units, equal references (written differently) and
// equal masks occur often.
std::string random_rows(std::mt19937& rng, int count, int first_instance,
                        std::vector<ModelUnit>& model) {
    std::string csv;
    for (int i = 0; i < count; ++i) {
        const UnitChoice& uc = unit_choices[rng() % std::size(unit_choices)];
        const RefChoice& rc = ref_choices[rng() % std::size(ref_choices)];
        bool bit = rng() % 2 == 0;
        int bitno = static_cast<int>(rng() % 34); // 32 and 33 give no mask
        long mask = bit && bitno < 32 ? static_cast<int32_t>(UINT32_C(1) << bitno) : 0;
        std::string instance = std::to_string(first_instance + i);
        csv += row(uc.field, rc.field, bit ? "Bit16" : "16 Bit Unsigned Integer", "ANALOG_INPUT",
                   instance, std::to_string(bitno));
        model_insert(model, uc, {rc.num, mask, instance});
    }
    return csv;
}

TEST_F(ConvertCsv, OrderMatchesTheWalkForRandomRows) {
    std::mt19937 rng(20110606);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        release_csv_units();
        std::vector<ModelUnit> model;
        ASSERT_EQ(read(random_rows(rng, 400, 1, model)), CSV_OK);
        expect_matches_model(model);
    }
}

TEST_F(ConvertCsv, SecondReadingAppendsInOrder) {
    // The reader's index is rebuilt from the list it finds: a second file continues the order.
    std::mt19937 rng(7);
    std::vector<ModelUnit> model;
    std::string first = random_rows(rng, 300, 1, model);
    std::string second = random_rows(rng, 300, 1000, model);
    ASSERT_EQ(read_csv_file(write_csv(first, "a.csv").c_str()), CSV_OK);
    ASSERT_EQ(read_csv_file(write_csv(second, "b.csv").c_str()), CSV_OK);
    expect_matches_model(model);
}

TEST_F(ConvertCsv, ListsOutOfOrderAreWalkedAsTheyStand) {
    // A caller's list that is not in order: unit 5 before unit 2, and in unit 5 reference
    // 40010 before 40001. New rows go where the walk puts them.
    // The caller's own records stay the caller's: the release of the reader's records leaves
    // them alone, and they are freed here.
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<void, Free>> own;
    auto make_unit = [&](const char* address) {
        auto* u = static_cast<unit_cfg*>(std::calloc(1, sizeof(unit_cfg)));
        own.emplace_back(u);
        std::snprintf(u->address, sizeof u->address, "%s", address);
        std::snprintf(u->type, sizeof u->type, "MODBUS");
        return u;
    };
    auto add_chn = [&](unit_cfg* u, const char* reg_num, const char* instance) {
        auto* c = static_cast<chn_cfg*>(std::calloc(1, sizeof(chn_cfg)));
        own.emplace_back(c);
        std::snprintf(c->reg_num, sizeof c->reg_num, "%s", reg_num);
        std::snprintf(c->reg_mask, sizeof c->reg_mask, "0");
        std::snprintf(c->instance, sizeof c->instance, "%s", instance);
        chn_cfg** at = &u->channels;
        chn_cfg* prev = nullptr;
        while (*at) {
            prev = *at;
            at = &(*at)->next;
        }
        c->prev = prev;
        *at = c;
        ++u->chn_count;
    };
    unit_cfg* u5 = make_unit("5");
    unit_cfg* u2 = make_unit("2");
    u5->next = u2;
    u2->prev = u5;
    modUnits = u5;
    add_chn(u5, "40010", "a");
    add_chn(u5, "40001", "b");

    std::vector<ModelUnit> model = {
        {false, "", "5", 5, {{40010, 0, "a"}, {40001, 0, "b"}}},
        {false, "", "2", 2, {}},
    };
    std::string csv;
    const std::pair<const char*, const char*> rows[] = {
        {"5", "40005"}, {"5", "40020"}, {"5", "40001"}, {"2", "40001"},
        {"3", "40001"}, {"7", "40001"}, {"1", "40001"},
    };
    int instance = 1;
    for (const auto& [unit, ref] : rows) {
        csv += row(unit, ref, "16 Bit Unsigned Integer", "ANALOG_INPUT", std::to_string(instance));
        long addr = std::stol(unit);
        model_insert(model, {unit, false, "", unit, addr},
                     {std::stol(ref), 0, std::to_string(instance)});
        ++instance;
    }
    ASSERT_EQ(read(csv), CSV_OK);
    expect_matches_model(model);
}

} // namespace
